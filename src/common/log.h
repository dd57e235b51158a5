// The program's log: one line per event on standard error, written whole.
#pragma once

#include <string>

namespace common {

void write_log_line(const std::string& text);

}  // namespace common
