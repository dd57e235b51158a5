// Telling whether a process is a background helper of this user, before it
// is sent a signal. A process id comes from the discovery file, which names
// whatever process its writer chose; the signal must reach only a helper
// that this user runs, never another of this user's programs that happens
// to have that id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace bridge::system {

// The name of the helper's executable, as started and as installed.
inline constexpr std::string_view kHelperProgramName = "marl-bridge";

// Whether process `pid` runs as the effective user alone (every one of its
// user ids is it) and runs `marl-bridge serve`: its first argument is
// "serve", and its program (the first word of its command line, or its
// executable) is named marl-bridge. False whenever that cannot be told.
// `proc_root` is the mount point of the process file system.
bool is_own_background_helper(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

}  // namespace bridge::system
