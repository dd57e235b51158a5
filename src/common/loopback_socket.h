// Blocking TCP connections to 127.0.0.1 for the program's short requests to
// a bridge: connect within a time-out, per-call read and write time-outs, and
// writing a whole request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace common {

// A socket descriptor, closed when the object goes.
using Socket = UniqueFd;

// A connection to 127.0.0.1:`port` made within `timeout` and left blocking,
// or the errno of the failure (ETIMEDOUT when the time ran out).
std::expected<Socket, int> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// How long one blocked read or write may wait.
std::expected<void, IoError> set_read_timeout(const Socket& socket, std::chrono::milliseconds timeout);
std::expected<void, IoError> set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout);

// Writes all of `bytes`; a peer that has gone is an error, never a signal.
std::expected<void, IoError> send_all(const Socket& socket, std::string_view bytes);

}  // namespace common
