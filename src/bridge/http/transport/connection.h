// One connection of the server: it reads each request, asks the application
// what to do with its head, reads or drops its body, asks the application
// for the answer and sends it, until the connection ends.
#pragma once

#include <array>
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
#include "bridge/http/transport/server.h"
#include "bridge/http/sizes.h"

namespace bridge::http {

using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// The steady clock in nanoseconds, as connection deadlines hold it.
std::int64_t clock_now();

struct Connection {
  Connection(boost::asio::ip::tcp::socket socket_in, Clock::duration write_timeout_in)
      : socket(std::move(socket_in)), write_timeout(write_timeout_in) {}
  boost::asio::ip::tcp::socket socket;
  const Clock::duration write_timeout;
  // When the read in progress must have ended, or the write in progress be
  // checked for what its peer took, as nanoseconds of the steady clock;
  // kNoDeadline when none is running. The accept unit's sweep cancels
  // operations that are past their deadline: one timer per unit rather than
  // one timer, and one system call, for every read and write.
  std::atomic<std::int64_t> deadline{kNoDeadline};
  // While a write waits, the deadline is the next check of what its peer
  // took, every eighth of the write limit: the bytes its socket held unsent
  // at the last checks (the oldest a whole limit ago once there are eight),
  // and how many checks there were. Only touched on the connection's
  // executor.
  static constexpr std::size_t kWriteChecks = 8;
  std::array<std::size_t, kWriteChecks> unsent_seen{};
  std::size_t write_checks = 0;  // 0: no write waits
  boost::beast::flat_buffer buffer;
  // What the next read asks for: small at first, since most requests are a
  // few hundred bytes and thousands of connections may be open; it grows
  // while reads fill it, for large bodies.
  std::size_t read_size = kFirstReadSize;
  // Set once by the server's stop; read on the connection's executor.
  std::atomic<bool> stopping{false};
  // Only touched on the connection's executor.
  bool reading_head = false;
  // Since when the connection has been idle, as nanoseconds of the steady
  // clock: waiting for its next request head, or (0: it goes first) only
  // lingering after its last answer; kNoDeadline while it is busy. Read by
  // its accept unit, which closes the connection idle longest for a new
  // one when the process is at its bound of open connections.
  std::atomic<std::int64_t> idle_since{kNoDeadline};
  // Whether it is idle now; only touched on the connection's executor.
  bool idle = false;
  // Set once by the accept unit that chose it for eviction.
  std::atomic<bool> evicted{false};
  // The connection ends with a reset rather than an orderly close: its
  // answer was cut short, or its peer stopped taking it.
  bool abort = false;
  // Bytes written without waiting since the connection last let others run.
  std::size_t unyielded = 0;

  // The operation about to wait (a read, or a write whose peer's progress
  // cannot be seen) is cut off `limit` from now, or at `end`.
  void end_within(Clock::duration limit) {
    write_checks = 0;
    deadline = clock_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }
  void end_by(Clock::time_point end) {
    write_checks = 0;
    deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  }
  // Before a write waits for its peer: its first check of what the peer
  // took, an eighth of the write limit from now (one system call: only
  // writes that must wait pay for it). Where the socket does not say what
  // its peer took, the write must end within the write limit.
  void write_within();
  void no_deadline() {
    write_checks = 0;
    deadline = kNoDeadline;
  }
  // For a write found past its deadline: true, with the next check as its
  // deadline, while less than the write limit has passed since it began to
  // wait or its peer took at least kLeastReadRate bytes a second of the
  // limit within the last limit (bytes that left the socket's send queue);
  // the write is then not cut off. False for a read, or a peer that took
  // less: cut off within an eighth of the limit after the limit.
  bool check_write();
};

// How many connections of the process are idle now (see idle_since).
std::size_t idle_connections();

// Serves the requests of `conn` with `application` until the connection
// ends, then closes its socket (with a reset when its answer was cut short).
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<const Application> application, ServerOptions options,
                                              std::shared_ptr<const ServerResources> resources);

}  // namespace bridge::http
