// One connection of the server: it reads each request, asks the application
// what to do with its head, reads or drops its body, asks the application
// for the answer and sends it, until the connection ends.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "bridge/http/application.h"
#include "bridge/http/resources.h"
#include "bridge/http/server.h"

namespace bridge::http {

using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// The steady clock in nanoseconds, as connection deadlines hold it.
std::int64_t clock_now();

// What one read asks of the socket: at first, and at most.
inline constexpr std::size_t kFirstReadSize = 1024;
inline constexpr std::size_t kReadSize = 64 * 1024;

struct Connection {
  Connection(boost::asio::ip::tcp::socket socket_in, Clock::duration write_timeout_in)
      : socket(std::move(socket_in)), write_timeout(write_timeout_in) {}
  boost::asio::ip::tcp::socket socket;
  const Clock::duration write_timeout;
  // When the read or write in progress must have ended (a write: have moved
  // some bytes), as nanoseconds of the steady clock; kNoDeadline when none
  // is running. The accept unit's sweep cancels operations that are past
  // their deadline: one timer per unit rather than one timer, and one
  // system call, for every read and write.
  std::atomic<std::int64_t> deadline{kNoDeadline};
  boost::beast::flat_buffer buffer;
  // What the next read asks for: small at first, since most requests are a
  // few hundred bytes and thousands of connections may be open; it grows
  // while reads fill it, for large bodies.
  std::size_t read_size = kFirstReadSize;
  // Set once by the server's stop; read on the connection's executor.
  std::atomic<bool> stopping{false};
  // Only touched on the connection's executor.
  bool reading_head = false;
  // The connection ends with a reset rather than an orderly close: its
  // answer was cut short, or its peer stopped taking it.
  bool abort = false;
  // Bytes written without waiting since the connection last let others run.
  std::size_t unyielded = 0;

  void read_within(Clock::duration limit) {
    deadline = clock_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }
  void read_until(Clock::time_point end) {
    deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  }
  void write_within() { read_within(write_timeout); }
  void no_deadline() { deadline = kNoDeadline; }
};

// Serves the requests of `conn` with `application` until the connection
// ends, then closes its socket (with a reset when its answer was cut short).
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<const Application> application, ServerOptions options,
                                              std::shared_ptr<const ServerResources> resources);

}  // namespace bridge::http
