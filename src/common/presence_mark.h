// A mark by which a process tells others of its user "one of us is here",
// where no file can be made (a read-only directory, say): a Unix stream
// socket listening on a name in Linux's abstract namespace. The name goes
// with the socket, so a process that ends, however it ends, takes its mark
// with it. Abstract names belong to the network namespace; anyone there can
// bind one, so a mark counts only when its holder is of this effective user.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace common {

class PresenceMark {
 public:
  // Holds the mark `name` (at most 107 bytes) until the object goes. An
  // error when it cannot be had: EADDRINUSE when another socket holds it
  // already, of whatever user.
  static std::expected<PresenceMark, IoError> hold(std::string_view name);

  // Waits `wait`, meanwhile closing the connections that looks at the mark
  // open (see presence_mark_held), so that they never fill its backlog.
  void pause(std::chrono::milliseconds wait) const;

 private:
  explicit PresenceMark(UniqueFd socket) : socket_(std::move(socket)) {}

  UniqueFd socket_;
};

// Whether a process of this effective user holds the mark `name`. Never
// waits: a holder whose backlog is full (it is busy, not gone) counts as
// holding it.
bool presence_mark_held(std::string_view name);

}  // namespace common
