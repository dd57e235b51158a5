#pragma once

#include <expected>
#include <string>

namespace marl_bridge {

// A command ends with one success text or one error text, neither with a
// trailing newline; only the entry writes them out.
using CommandResult = std::expected<std::string, std::string>;

}  // namespace marl_bridge
