// The bridge's HTTP server on one listener: HTTP/1.0 and HTTP/1.1 with
// persistent connections (no HTTP/2), the requests answered by an
// Application (bridge/http/application.h), and a graceful stop.
//
// How start-up uses it, once per listener:
//
//   std::stop_source stop;
//   boost::asio::ip::tcp::acceptor acceptor(io_context);
//   acceptor.assign(boost::asio::ip::tcp::v4(), listening_fd);  // already bound and listening
//   ServerOptions options;
//   options.connection_contexts = {...};  // each run by one thread
//   bridge::http::spawn_server(std::move(acceptor), application, stop.get_token(),
//                              [](const bridge::http::ServeResult& r) { /* log a failure */ }, options);
//   // stop.request_stop() ends serving.
//
// Every connection context, run by one thread, accepts on its own duplicate
// of the listening socket and keeps each connection it accepted, whose work
// then never has to wake another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "bridge/http/application.h"
#include "bridge/http/byte_budget.h"
#include "bridge/http/sizes.h"
#include "common/io_error.h"

namespace bridge::http {

// A connection that has not sent a complete request head this long after it
// opened, or after its previous answer, is closed, so that idle and slow
// connections cannot pile up.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};

// A request body, like a request head, must arrive within this time from the
// end of its head, any wait for room in the budget included, so that a
// client that announces a body and never sends it cannot hold a connection.
inline constexpr std::chrono::seconds kBodyTimeout{30};

// A connection whose answer makes no progress this long (its peer takes no
// byte) is reset, so that a client that stops reading cannot hold its answer,
// and the memory behind it, for ever.
inline constexpr std::chrono::seconds kWriteTimeout{30};

// What "progress" means for that limit: a peer that takes at least this many
// bytes a second, over the limit, is never cut off however slowly its
// answer goes; one that takes less is. Measured by what leaves the socket
// (what the peer's kernel acknowledges), not by writes that complete: the
// kernel reports a socket with a large send buffer writable again only once
// much of it is free, which a slow but steady reader may never achieve
// within the limit; and the limit is the last one in which the connection's
// writes waited, across them all, so that a peer that lets a write complete
// now and then by freeing a little of its buffer is judged all the same.
// The peer's kernel reopens its window in steps, though,
// of up to 64 KiB over loopback (half its receive buffer when that is
// smaller): a reader whose steps come further apart than the limit (one
// below about 2 KiB/s with a default receive buffer) is seen taking nothing.
inline constexpr std::size_t kLeastReadRate = 1024;

// How many connections the process keeps open at once, every server
// together. An open connection costs a fixed amount before its head (its
// socket, its state, its coroutine's frames) and up to kHeadAllowance of
// head it may hold without asking the budget: this bound makes all of that
// a fixed overhead beside the budget, however many connections clients
// open. At the bound, a new connection is still taken: the idle
// connection (lingering after its last answer, or waiting for a request
// head) that has been idle longest is closed for it, one of the same
// accept loop where it has one (a fresh client sends its head at once, a
// flood of connections that send none only replaces itself); only when no
// connection is idle is the new one closed at once. The descriptor limit
// lowers the bound when it leaves less room.
inline constexpr std::size_t kConnectionLimit = 4096;

struct ServerOptions {
  std::chrono::steady_clock::duration request_head_timeout = kRequestHeadTimeout;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  std::chrono::steady_clock::duration body_timeout = kBodyTimeout;
  // The budget of memory in flight; none: the process's, of kInFlightBudget.
  std::shared_ptr<ByteBudget> budget;
  // Where handlers read, hash and save files; none: the process's blocking
  // pool (bridge/http/blocking_pool.h).
  std::optional<boost::asio::any_io_executor> blocking;
  // Where connections are accepted and run, each on the context that
  // accepted it. Every context must be run by exactly one thread and outlive
  // the server. Empty (or when the listening socket cannot be duplicated):
  // on the acceptor's context, which must then be run by one thread.
  std::vector<boost::asio::io_context*> connection_contexts;
  // The bound of open connections of the process (see kConnectionLimit).
  std::size_t connection_limit = kConnectionLimit;
};

// The connections open now, every server of the process together.
std::size_t open_connections();

// ---- the shutdown ---------------------------------------------------------------

// A stop source that asks for the stop when its last owner lets it go, for
// servers that serve for as long as something (the bridge's handle) lives.
std::shared_ptr<std::stop_source> stop_source_owned_until_released();

// ---- serving ------------------------------------------------------------------

using ServeResult = std::expected<void, common::IoError>;

// Accepts connections on `acceptor` (open, bound and listening) and serves
// each with `application` until `shutdown` is asked for. Then it stops accepting, closes
// the listening socket, closes idle connections, lets every request in
// progress finish (its answer says "connection: close"), and completes once
// all connections are closed. Errors of single accepts never end it: it
// skips them, pausing one second unless the peer refused, reset or aborted.
// Nothing one connection sends can end another connection or the server: a
// request the server cannot take is answered 400 (431 when a head or one of
// its fields is too large) and its connection closed. Nor can a connection
// hold what it was given for ever: one whose peer takes less than
// kLeastReadRate bytes a second of its answer over the write limit is
// reset, and what answers and bodies hold in
// memory is reserved from the budget first, waiting for room when there is
// none (a body reserves what has arrived of it, as it arrives; one that
// arrived whole with its head costs only the read that brought it, and is
// taken at once). A request head holds up to kHeadAllowance without
// asking the budget; a head that holds more must find room for it at once
// whenever it waits for more bytes, and once it is whole, or it is refused
// (431).
boost::asio::awaitable<ServeResult> serve_listener(boost::asio::ip::tcp::acceptor acceptor,
                                                   std::shared_ptr<const Application> application,
                                                   std::stop_token shutdown,
                                                   ServerOptions options = {});

// Starts `serve_listener` on the acceptor's execution context and returns at
// once; `on_end`, when given, runs when serving has ended.
void spawn_server(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Application> application,
                  std::stop_token shutdown,
                  std::function<void(const ServeResult&)> on_end = {}, ServerOptions options = {});

}  // namespace bridge::http
