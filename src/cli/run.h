// The command dispatcher and the program entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_result.h"

namespace marl_bridge {

inline constexpr std::string_view kUrlUsage = "Usage: marl-bridge url <path-to-file> [--asset-root <dir>]";
inline constexpr std::string_view kFullUsage =
    "Usage: marl-bridge url <path-to-file> [--asset-root <dir>]\n"
    "       marl-bridge serve\n"
    "       marl-bridge doctor\n"
    "       marl-bridge print-skill";

struct UrlArguments {
  std::string path;
  std::optional<std::string> asset_root;
};

// The url grammar over the words after "url"; the url usage text on failure.
std::expected<UrlArguments, std::string> parse_url_arguments(const std::vector<std::string>& words);

// Chooses the command by the first argument (without the program name).
CommandResult run(std::vector<std::string> arguments);

// Ignores the broken-pipe signal, runs, writes the result, returns the status.
int main(int argc, char** argv);

}  // namespace marl_bridge
