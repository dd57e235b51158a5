// Finding the executable that runs as the background bridge helper
// ("marl-bridge serve").
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace agent_bridge::installer {

inline constexpr std::string_view kHelperPathVariable = "MARL_BRIDGE_HELPER_PATH";
inline constexpr std::string_view kHelperFileName = "marl-bridge";

// MARL_BRIDGE_HELPER_PATH when set (even empty; no fallback when it names no
// regular file), else the running executable when it is called marl-bridge,
// else the marl-bridge beside it. Errors are finished sentences.
std::expected<std::filesystem::path, std::string> resolve_helper_binary();

// The same lookup with its inputs handed in: the variable's value when it is
// set, and the running executable or why it could not be found.
std::expected<std::filesystem::path, std::string> resolve_helper_binary_from(
    const std::optional<std::filesystem::path>& override_path,
    const std::expected<std::filesystem::path, common::IoError>& executable);

// Whether `path` names a regular file, symbolic links followed; an error of
// the query counts as no.
bool names_regular_file(const std::filesystem::path& path);

}  // namespace agent_bridge::installer
