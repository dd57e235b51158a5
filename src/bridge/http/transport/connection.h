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
  // took, every eighth of the write limit. The checks make one record for
  // the whole connection, across the writes of an answer and across
  // answers: how much its peer had taken at the last checks (the oldest a
  // whole limit of waiting ago once there are eight), and how many checks
  // there were. A write that completes does not start the record again, so
  // a peer that frees a little of its buffer now and then, letting a write
  // complete each time, is still judged over the whole limit. Only time in
  // which a write waits counts: between them the peer is not behind. A new
  // request is no progress here, since a peer may send requests without
  // reading any answer. Only touched on the connection's executor.
  static constexpr std::size_t kWriteChecks = 8;
  std::array<std::uint64_t, kWriteChecks> taken_seen{};
  std::size_t write_checks = 0;  // 0: no check yet
  // Bytes handed to the socket so far; what the peer took is this less
  // what the socket still holds.
  std::uint64_t written = 0;
  // Whether a write waits now; and when one stopped waiting, the time that
  // was left until its next check, where the next waiting write resumes.
  bool write_waits = false;
  std::int64_t check_left = 0;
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
  // Set by the accept unit that chose it for eviction (choose_for_eviction),
  // until it is closed or found busy.
  std::atomic<bool> evicted{false};
  // The connection ends with a reset rather than an orderly close: its
  // answer was cut short, or its peer stopped taking it.
  bool abort = false;
  // Bytes written without waiting since the connection last let others run.
  std::size_t unyielded = 0;

  // The operation about to wait (a read, or a write whose peer's progress
  // cannot be seen) is cut off `limit` from now, or at `end`.
  void end_within(Clock::duration limit) {
    write_waits = false;
    deadline = clock_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }
  void end_by(Clock::time_point end) {
    write_waits = false;
    deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  }
  // Before a write waits for its peer: its next check is due when the last
  // waiting write's was; the connection's first one, an eighth of the write
  // limit from now (one system call: only connections whose writes must
  // wait pay for it). Where the socket does not say what its peer took, the
  // write must end within the write limit.
  void write_within();
  // Once a write has stopped waiting: what was left until its next check is
  // kept for the next write that waits.
  void write_done();
  void no_deadline() {
    write_waits = false;
    deadline = kNoDeadline;
  }
  // For a write found past its deadline: true, with the next check as its
  // deadline, while its connection's writes have waited less than the
  // write limit in all, or its peer took at least kLeastReadRate bytes a
  // second of the limit within the last limit of waiting (bytes that left
  // the socket's send queue); the write is then not cut off. False for a
  // read, or a peer that took less: cut off within an eighth of the limit
  // after the limit.
  bool check_write();
};

// How many connections of the process are idle now (see idle_since) and not
// yet chosen for eviction: what an accept at the bound may still close.
std::size_t idle_connections();

// Marks an idle connection as chosen for eviction, so that it no longer
// counts as idle: a later accept at the bound then closes another, or
// refuses its own, rather than count on one already going. Both on the
// connection's executor.
void choose_for_eviction(Connection& conn);
// Its head came before the eviction could close it, or it has gone: it no
// longer counts as going, and counts as idle again the next time it waits.
void spare_from_eviction(Connection& conn);
// How many connections chosen for eviction have not gone yet.
std::size_t evictions_in_flight();

// Serves the requests of `conn` with `application` until the connection
// ends, then closes its socket (with a reset when its answer was cut short).
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<const Application> application, ServerOptions options,
                                              std::shared_ptr<const ServerResources> resources);

}  // namespace bridge::http
