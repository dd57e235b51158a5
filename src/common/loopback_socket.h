// Blocking TCP connections to 127.0.0.1 for the program's short requests to
// a bridge: connect within a time-out, per-call read and write time-outs,
// writing a whole request, and the one exchange that does all of it and
// reads the answer to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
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

// What one caller of loopback_exchange allows: each has its own values.
struct ExchangeLimits {
  std::chrono::milliseconds connect_timeout{0};
  // How long one blocked read or write may wait.
  std::chrono::milliseconds read_write_timeout{0};
  // An answer longer than this is an error (InvalidData, "the answer is too
  // long"), so that whatever holds the port cannot fill this process.
  std::size_t answer_limit = 0;
  // When set, the whole answer must have come within it (TimedOut): a peer
  // that keeps sending, however slowly, cannot hold the caller for ever.
  std::optional<std::chrono::milliseconds> answer_deadline;
};

// The step at which an exchange failed, so that each caller can say so in
// its own words.
enum class ExchangeStep { Connect, SetReadTimeout, SetWriteTimeout, Send, Read };
struct ExchangeError {
  ExchangeStep step = ExchangeStep::Connect;
  IoError error;  // at Connect, the errno of connect_loopback
};

// One request to 127.0.0.1:`port` on a connection of its own: connect, set
// the time-outs, send `request` whole, and read until the peer closes. The
// answer comes back as the bytes that arrived; reading them is the caller's.
std::expected<std::string, ExchangeError> loopback_exchange(std::uint16_t port, std::string_view request,
                                                            const ExchangeLimits& limits);

}  // namespace common
