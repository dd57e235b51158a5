#include <system_error>

#include "agent_bridge/cli_shim.h"
#include "agent_bridge/skill_installer.h"
#include "cli/commands.h"
#include "cli/locations.h"
#include "common/process_env.h"

namespace marl_bridge {

namespace fs = std::filesystem;

// Names the managed shim when it is installed, else this executable, else
// the bare command name; the text itself cannot fail.
CommandResult print_skill() {
  fs::path command = "marl-bridge";
  std::error_code ec;
  auto app_data = default_app_data_dir();
  if (app_data && fs::is_regular_file(agent_bridge::cli_shim::shim_path(*app_data), ec)) {
    command = agent_bridge::cli_shim::shim_path(*app_data);
  } else if (auto executable = common::current_executable()) {
    command = *executable;
  }
  return agent_bridge::skill_installer::skill_template(command);
}

}  // namespace marl_bridge
