// The bridge's HTTP server on one listener: HTTP/1.0 and HTTP/1.1 with
// persistent connections (no HTTP/2), the route table of a Router, and a
// graceful stop.
//
// How start-up uses it, once per listener:
//
//   auto [sender, receiver] = bridge::http::make_shutdown_channel();
//   boost::asio::ip::tcp::acceptor acceptor(io_context);
//   acceptor.assign(boost::asio::ip::tcp::v4(), listening_fd);  // already bound and listening
//   bridge::http::spawn_server(std::move(acceptor), state, receiver,
//                              [](const bridge::http::ServeResult& r) { /* log a failure */ });
//   // threads run io_context.run(); keep `sender` for as long as the bridge serves.
//
// Without connection contexts, one accept loop runs on the acceptor's
// execution context and each connection runs there on a strand of its own
// (any number of threads may run that context). With them, every context,
// run by one thread, accepts on its own duplicate of the listening socket
// and keeps each connection it accepted, whose work then never has to wake
// another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/http/byte_budget.h"
#include "bridge/http/router.h"
#include "bridge/http/state.h"
#include "common/io_error.h"

namespace bridge::http {

// A connection that has not sent a complete request head this long after it
// opened, or after its previous answer, is closed, so that idle and slow
// connections cannot pile up.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};

// A connection whose answer makes no progress this long (its peer takes no
// byte) is reset, so that a client that stops reading cannot hold its answer,
// and the memory behind it, for ever.
inline constexpr std::chrono::seconds kWriteTimeout{30};

// What the answers and request bodies in flight may hold in memory, all
// connections of the process together. Large documents go out a piece at a
// time (a quarter of a mebibyte each), so this lets about a thousand of them,
// or a hundred bodies of the largest size, be in flight at once: far more
// than a desktop's browser tabs ask for, while a flood of clients that read
// slowly or not at all waits for room instead of growing the bridge without
// end (which got it killed inside a memory-limited group).
inline constexpr std::size_t kInFlightBudget = 256 * 1024 * 1024;

struct ServerOptions {
  std::chrono::steady_clock::duration request_head_timeout = kRequestHeadTimeout;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  // The budget of memory in flight; none: the process's, of kInFlightBudget.
  std::shared_ptr<ByteBudget> budget;
  // Where handlers read, hash and save files; none: the process's blocking
  // pool (bridge/http/blocking_pool.h).
  std::optional<boost::asio::any_io_executor> blocking;
  // Where connections are accepted and run, each on the context that
  // accepted it. Every context must be run by exactly one thread and outlive
  // the server. Empty: on the acceptor's context, each connection on a
  // strand of its own.
  std::vector<boost::asio::io_context*> connection_contexts;
};

// ---- the shutdown value -----------------------------------------------------

namespace detail {
struct ShutdownChannel {
  std::mutex mutex;
  bool fired = false;
  std::vector<std::function<void()>> waiters;
  void fire();
};
// Fires the channel when the last sender goes away.
struct ShutdownToken {
  ShutdownToken() = default;
  ShutdownToken(const ShutdownToken&) = delete;
  ShutdownToken& operator=(const ShutdownToken&) = delete;
  ~ShutdownToken();
  std::shared_ptr<ShutdownChannel> channel;
};
}  // namespace detail

// The sending side. Servers stop when `shutdown()` is called or when the last
// copy of the sender is destroyed, whichever comes first.
class ShutdownSender {
 public:
  void shutdown() const;

 private:
  friend std::pair<ShutdownSender, class ShutdownReceiver> make_shutdown_channel();
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::ShutdownToken> token_;
};

// The receiving side; copies watch the same value.
class ShutdownReceiver {
 public:
  bool is_shut_down() const;
  // Runs `callback` once, on the thread that shuts down (or at once when that
  // already happened). Keep it short: post work elsewhere.
  void on_shutdown(std::function<void()> callback) const;

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel();
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::ShutdownChannel> channel_;
};

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel();

// ---- serving ------------------------------------------------------------------

using ServeResult = std::expected<void, common::IoError>;

// Accepts connections on `acceptor` (open, bound and listening) and serves
// each with `router` until `shutdown` fires. Then it stops accepting, closes
// the listening socket, closes idle connections, lets every request in
// progress finish (its answer says "connection: close"), and completes once
// all connections are closed. Errors of single accepts never end it: it
// skips them, pausing one second unless the peer refused, reset or aborted.
// Nothing one connection sends can end another connection or the server: a
// request the server cannot take is answered 400 (431 when a head or one of
// its fields is too large) and its connection closed. Nor can a connection
// hold what it was given for ever: one whose peer takes nothing of its
// answer for the write limit is reset, and what answers and bodies hold in
// memory is reserved from the budget first, waiting for room when there is
// none.
boost::asio::awaitable<ServeResult> serve_listener(boost::asio::ip::tcp::acceptor acceptor,
                                                   std::shared_ptr<const Router> router, ShutdownReceiver shutdown,
                                                   ServerOptions options = {});

// Starts `serve_listener` with the bridge's router for `state` on the
// acceptor's execution context and returns at once; `on_end`, when given,
// runs when serving has ended.
void spawn_server(boost::asio::ip::tcp::acceptor acceptor, BridgeHttpState state, ShutdownReceiver shutdown,
                  std::function<void(const ServeResult&)> on_end = {}, ServerOptions options = {});

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for the date header.
std::string http_date(std::chrono::system_clock::time_point when);

// The bytes of a response head as the server sends it: the status line, the
// response's own fields in their order, then content-length, date and, when
// the connection's persistence needs saying, the connection field.
std::string serialize_head(const Response& response, unsigned version, std::size_t content_length,
                           std::string_view date, bool keep_alive);

}  // namespace bridge::http
