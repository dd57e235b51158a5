// Commands that this build does not carry yet answer with an error that says
// so, rather than pretending to work.
#include "cli/commands.h"

namespace marl_bridge {

namespace {
CommandResult unavailable(const char* name) {
  return std::unexpected(std::string("The ") + name + " command is not available in this build.");
}
}  // namespace

CommandResult url_command(const std::string&, const std::optional<std::string>&) { return unavailable("url"); }
CommandResult serve() { return unavailable("serve"); }

}  // namespace marl_bridge
