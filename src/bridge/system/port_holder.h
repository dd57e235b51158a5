// Naming the program that listens on a local TCP port, so that the doctor
// report can say who keeps the bridge from its usual port. Every problem
// gives no name; nothing is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::port_holder {

// The display name of the process listening on `port`, or none. Blocking.
// On macOS it asks /usr/sbin/lsof for the process id and /bin/ps for its
// command path; elsewhere it reads /proc.
std::optional<std::string> holder_name(std::uint16_t port);

// The lsof and ps way, with the two tools at the given paths (no PATH lookup,
// no shell, standard input at end of file, standard error discarded).
struct ToolPaths {
  std::filesystem::path lsof = "/usr/sbin/lsof";
  std::filesystem::path ps = "/bin/ps";
};
std::optional<std::string> holder_name_from_tools(std::uint16_t port, const ToolPaths& tools);

// The /proc way: the inode of a socket listening on `port` (IPv4 or IPv6),
// the lowest process id whose descriptors hold it, and that process's
// executable (its command line's first word when the executable is hidden).
// `proc_root` is the mount point of the process file system.
std::optional<std::string> holder_name_from_proc(std::uint16_t port,
                                                 const std::filesystem::path& proc_root = "/proc");

// The process id of the first "p" line of `lsof -Fp` output (decoded with
// replacement). A first "p" line that is not an unsigned 32-bit number ends
// the search with none: later lines are never tried.
std::optional<std::uint32_t> pid_from_lsof_output(std::string_view output);

// The display name of a command path as ps prints it (surrounding white
// space allowed, decoded with replacement): the name of the outermost
// ".app" bundle on the path, else the path's file name; none for an empty
// text or a path without a file name.
std::optional<std::string> display_name(std::string_view command_path);

}  // namespace bridge::port_holder
