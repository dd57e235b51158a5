// The four commands of the program, each reached only through `run`.
#pragma once

#include <optional>
#include <string>

#include "cli/command_result.h"

namespace marl_bridge {

// The url branch: settles the app-data directory and the discovery file.
CommandResult url_command(const std::string& path, const std::optional<std::string>& asset_root);
// Never returns once this process owns the bridge.
CommandResult serve();
CommandResult doctor();
CommandResult print_skill();

}  // namespace marl_bridge
