// The four commands of the program, each reached only through `run`.
#pragma once

#include <optional>
#include <string>

#include "cli/command_result.h"

namespace marl_bridge {

CommandResult url_for_path(const std::string& path, const std::optional<std::string>& asset_root);
// Never returns once this process owns the bridge.
CommandResult serve();
CommandResult doctor();
CommandResult print_skill();

}  // namespace marl_bridge
