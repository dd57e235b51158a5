#include "common/log.h"

#include <cstdio>

namespace common {

void write_log_line(const std::string& text) {
  // One write for the line and its newline, so lines from several threads
  // never interleave.
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace common
