// The diagnostic report of `marl-bridge doctor`.
#pragma once

#include <string>

#include "agent_bridge/settings.h"

namespace marl_bridge {

// State name, then " version {}" and " - {}" when the record has them.
std::string install_record_summary(const agent_bridge::settings::InstallRecord& record);

// Whether any PATH entry holds a regular file named marl-bridge.
bool marl_bridge_on_path();

}  // namespace marl_bridge
