// Starting another program and waiting for it. The bridge and the command
// line run a handful of tools (the opener, kill, lsof, the helper itself);
// each says which of its streams the child gets, and nothing else about the
// POSIX spawn calls is repeated at those places.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.h"

namespace common {

// Where one of the child's standard streams comes from.
struct ChildStream {
  enum class Kind { Inherited, DevNull, Descriptor };
  Kind kind = Kind::Inherited;
  int fd = -1;

  static ChildStream inherited() { return {}; }
  static ChildStream dev_null() { return {Kind::DevNull, -1}; }
  static ChildStream descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

struct ChildSetup {
  ChildStream input;
  ChildStream output;
  ChildStream error;
  // Further descriptors the child gets, as (this process's, the child's).
  // A source must not be a number that another given descriptor lands on.
  std::vector<std::pair<int, int>> handed_down;
  // Closes in the child every descriptor above the standard streams and the
  // handed-down ones, whether or not it was marked close-on-exec (glibc only).
  bool close_others = false;
  // Looks the program up in PATH rather than taking argv[0] as its path.
  bool search_path = false;
  // The child's whole environment ("NAME=value" entries); none: this
  // process's.
  std::optional<std::vector<std::string>> environment;
};

// Starts argv[0] with `argv`. The error is the one posix_spawn reports.
std::expected<pid_t, IoError> spawn_child(std::vector<std::string> argv, const ChildSetup& setup);

// Waits for the child to end and reaps it; its wait status.
std::expected<int, IoError> wait_child(pid_t pid);

// Reaps the child when it has ended (its wait status); none while it runs or
// when the look was interrupted by a signal.
std::expected<std::optional<int>, IoError> try_wait_child(pid_t pid);

// Runs `argv` with its input and errors on /dev/null and returns all it
// writes on its standard output once it ends; an error when it cannot be
// started or waited for. The exit status is not looked at.
std::expected<std::string, IoError> run_for_output(std::vector<std::string> argv);

}  // namespace common
