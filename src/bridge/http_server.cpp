#include "bridge/http_server.h"

#include <time.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <exception>
#include <set>
#include <variant>

#include "common/text.h"

namespace bridge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Status = beast_http::status;
using Parser = beast_http::request_parser<beast_http::string_body>;

// ---- the shutdown value -----------------------------------------------------

void detail::ShutdownChannel::fire() {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(mutex);
    if (fired) return;
    fired = true;
    to_run.swap(waiters);
  }
  for (auto& callback : to_run) callback();
}

detail::ShutdownToken::~ShutdownToken() {
  if (channel) channel->fire();
}

void ShutdownSender::shutdown() const { token_->channel->fire(); }

bool ShutdownReceiver::is_shut_down() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->fired;
}

void ShutdownReceiver::on_shutdown(std::function<void()> callback) const {
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->fired) {
      channel_->waiters.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel() {
  auto channel = std::make_shared<detail::ShutdownChannel>();
  auto token = std::make_shared<detail::ShutdownToken>();
  token->channel = channel;
  return {ShutdownSender(std::move(token)), ShutdownReceiver(std::move(channel))};
}

// ---- dates --------------------------------------------------------------------

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7], parts.tm_mday,
                kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

namespace {

// Request heads larger than this are refused (431); it leaves room for the
// cookies a browser keeps for 127.0.0.1.
constexpr std::size_t kHeaderLimit = 128 * 1024;

// How long, and for how many bytes, a connection closed with a body still
// arriving keeps reading before it closes.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

// ---- one connection -------------------------------------------------------------

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Set once by the server's stop; read on the connection's strand.
  std::atomic<bool> stopping{false};
  // Only touched on the connection's strand.
  bool reading_head = false;
};

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category();
}

bool expects_continue(const beast_http::fields& headers) {
  auto it = headers.find(beast_http::field::expect);
  return it != headers.end() && beast::iequals(it->value(), "100-continue");
}

// The path and query of a request target: origin form, or the absolute form
// that proxies may send.
struct Target {
  std::string path;
  std::optional<std::string> query;
};

// Browsers send some characters raw that URLs do not allow, notably in
// queries ("?path=shot[1].png"). They are escaped before the strict parse, so
// that they reach the handlers as the characters they were.
std::string escape_tolerated_bytes(std::string_view target) {
  static constexpr std::string_view kTolerated = "\"{}|\\^[]`";
  std::string out;
  out.reserve(target.size());
  for (const char c : target) {
    if (kTolerated.find(c) == std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::optional<Target> parse_target(std::string_view raw_target) {
  const std::string target = escape_tolerated_bytes(raw_target);
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!parsed) return std::nullopt;
  Target out;
  out.path = parsed->encoded_path();
  if (out.path.empty()) out.path = "/";
  if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
  return out;
}

// A body, like a request head, must arrive within this time, so that a
// client that announces a body and never sends it cannot hold a connection.
constexpr auto kBodyTimeout = std::chrono::seconds(30);

enum class BodyState { Consumed, Unread };

// What to do with a body nobody reads, so that the next request on the
// connection starts where it should.
enum class Drain { Done, CloseAfter, Drop };

asio::awaitable<Drain> drain_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.is_done()) co_return Drain::Done;
  // A client waiting for "100 Continue" is not invited to send a body that
  // nobody reads: the connection simply ends after the answer.
  if (expects_continue(parser.get())) co_return Drain::CloseAfter;
  const auto length = parser.content_length();
  if (length && *length > kBodyLimit) co_return Drain::CloseAfter;
  parser.body_limit(kBodyLimit);
  conn.stream.expires_after(kBodyTimeout);
  auto [ec, n] = co_await beast_http::async_read(conn.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  conn.stream.expires_never();
  (void)n;
  if (ec == beast_http::error::body_limit) co_return Drain::CloseAfter;
  if (ec) co_return Drain::Drop;
  parser.get().body().clear();
  co_return Drain::Done;
}

struct Exchange {
  Response response;
  bool close_after = false;
};

// Everything between a complete request head and the answer: routing, the
// extractors in their order, and the handler. None when the connection must
// be dropped without an answer.
asio::awaitable<std::optional<Exchange>> exchange(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                                  const Router& router) {
  const auto& request = parser.get();
  std::optional<Response> early;
  bool close_after = false;
  RouteMatch match;
  std::vector<std::string> params;
  std::optional<Target> target = parse_target(request.target());

  if (!target) {
    early = empty_response(Status::bad_request);
  } else {
    Dispatch dispatch = router.match(request.method(), target->path);
    if (std::holds_alternative<NoRoute>(dispatch)) {
      early = empty_response(Status::not_found);
    } else if (auto* wrong = std::get_if<WrongMethod>(&dispatch)) {
      early = empty_response(Status::method_not_allowed);
      early->set("allow", wrong->allow);
    } else {
      match = std::get<RouteMatch>(std::move(dispatch));
      for (std::size_t i = 0; i < match.raw_values.size() && !early; ++i) {
        auto encoded = boost::urls::make_pct_string_view(match.raw_values[i]);
        std::string decoded = encoded ? encoded->decode() : std::string(match.raw_values[i]);
        if (!common::is_valid_utf8(decoded)) {
          early = plain_text_response(Status::bad_request,
                                      "Invalid URL: Invalid UTF-8 in `" + std::string(match.names[i]) + "`");
        }
        params.push_back(std::move(decoded));
      }
      if (!early && match.route->body == BodyUse::Json) {
        if (!is_json_content_type(request)) {
          early = plain_text_response(Status::unsupported_media_type,
                                      "Expected request with `Content-Type: application/json`");
        } else if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
          early = plain_text_response(Status::payload_too_large,
                                      "Failed to buffer the request body: length limit exceeded");
          close_after = true;
        }
      }
    }
  }

  BodyState body_state = parser.is_done() ? BodyState::Consumed : BodyState::Unread;
  if (!early && match.route->body == BodyUse::Json && body_state == BodyState::Unread) {
    if (expects_continue(request)) {
      beast_http::response<beast_http::empty_body> go_on{Status::continue_, request.version()};
      auto [ec, n] = co_await beast_http::async_write(conn.stream, go_on, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return std::nullopt;
    }
    parser.body_limit(kBodyLimit);
    conn.stream.expires_after(kBodyTimeout);
    auto [ec, n] = co_await beast_http::async_read(conn.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    conn.stream.expires_never();
    (void)n;
    if (ec == beast_http::error::body_limit) {
      co_return Exchange{plain_text_response(Status::payload_too_large,
                                             "Failed to buffer the request body: length limit exceeded"),
                         true};
    }
    if (ec) co_return std::nullopt;
    body_state = BodyState::Consumed;
  }
  if (body_state == BodyState::Unread && !close_after) {
    switch (co_await drain_body(conn, buffer, parser)) {
      case Drain::Done:
        break;
      case Drain::CloseAfter:
        close_after = true;
        break;
      case Drain::Drop:
        co_return std::nullopt;
    }
  }
  if (early) co_return Exchange{std::move(*early), close_after};

  RequestContext context{router.state(), request, std::move(params), std::nullopt, {}};
  if (target->query) context.query = *target->query;
  if (match.route->body == BodyUse::Json) context.body = std::move(parser.get().body());
  Response response = co_await match.route->handler(context);
  co_return Exchange{std::move(response), close_after};
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                       ServerOptions options) {
  beast::flat_buffer buffer;
  bool linger = false;
  while (!conn->stopping) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The limit is applied once the route is known: only bodies that are read
    // are limited, and a body that is too long is answered, not dropped.
    parser.body_limit(boost::none);

    conn->stream.expires_after(options.request_head_timeout);
    conn->reading_head = true;
    auto [ec, n] =
        co_await beast_http::async_read_header(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    conn->reading_head = false;
    conn->stream.expires_never();
    if (ec) {
      // A malformed head gets a bare 400 (431 when it is too large); a closed,
      // stopped or timed-out connection just ends.
      if (is_http_error(ec) && ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
        const Status status =
            ec == beast_http::error::header_limit ? Status::request_header_fields_too_large : Status::bad_request;
        Response response = empty_response(status);
        response.set("content-length", "0");
        response.set("date", http_date(std::chrono::system_clock::now()));
        response.keep_alive(false);
        co_await beast_http::async_write(conn->stream, response, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }

    std::optional<Exchange> result;
    try {
      result = co_await exchange(*conn, buffer, parser, *router);
    } catch (const std::exception&) {
      // A handler that failed unexpectedly leaves nothing sensible to answer.
      result.reset();
    }
    if (!result) break;

    const auto& request = parser.get();
    Response& response = result->response;
    const bool keep_alive = request.keep_alive() && !result->close_after && !conn->stopping;
    response.version(request.version() == 10 ? 10 : 11);
    response.set("content-length", std::to_string(response.body().size()));
    response.set("date", http_date(std::chrono::system_clock::now()));
    response.keep_alive(keep_alive);
    // HEAD gets the headers of GET, its length included, and no body.
    if (request.method() == beast_http::verb::head) response.body().clear();
    auto [write_ec, written] =
        co_await beast_http::async_write(conn->stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) break;
    if (!keep_alive) {
      linger = result->close_after;
      break;
    }
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    // The peer may still be sending a body nobody read. Closing now would
    // reset the connection and could destroy the answer before the peer has
    // read it, so read and drop its bytes for a moment first.
    conn->stream.expires_after(kLingerTime);
    std::size_t dropped = 0;
    std::array<char, 16384> chunk{};
    while (dropped < kLingerBytes) {
      auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      dropped += n;
    }
  }
  conn->stream.close();
}

// ---- the listener ---------------------------------------------------------------

struct ServerCore {
  ServerCore(tcp::acceptor acceptor_in, asio::strand<asio::any_io_executor> strand_in)
      : strand(strand_in), acceptor(std::move(acceptor_in)), pause(strand_in), drained(strand_in) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // Everything below is touched on `strand` only.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;
  asio::steady_timer pause;
  asio::steady_timer drained;

  void begin_stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    for (const auto& conn : connections) {
      conn->stopping = true;
      // A connection waiting for its next request has nothing to finish.
      asio::post(conn->stream.get_executor(), [conn] {
        if (conn->reading_head) conn->stream.cancel();
      });
    }
  }
};

bool is_peer_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<ServeResult> run_server(std::shared_ptr<ServerCore> core, std::shared_ptr<const Router> router,
                                        ShutdownReceiver shutdown, ServerOptions options) {
  std::weak_ptr<ServerCore> weak = core;
  shutdown.on_shutdown([weak] {
    if (auto strong = weak.lock()) asio::post(strong->strand, [strong] { strong->begin_stop(); });
  });

  const asio::any_io_executor context_executor = core->acceptor.get_executor();
  while (!core->stopping) {
    const asio::any_io_executor connection_executor = asio::make_strand(context_executor);
    auto [ec, socket] =
        co_await core->acceptor.async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
    if (core->stopping) break;
    if (ec) {
      if (is_peer_accept_error(ec)) continue;
      // Out of descriptors and the like: give the system a moment.
      core->pause.expires_after(std::chrono::seconds(1));
      co_await core->pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    core->connections.insert(conn);
    asio::co_spawn(connection_executor, serve_connection(conn, router, options), [core, conn](std::exception_ptr) {
      asio::post(core->strand, [core, conn] {
        core->connections.erase(conn);
        if (core->connections.empty()) core->drained.cancel();
      });
    });
  }
  while (!core->connections.empty()) {
    core->drained.expires_at(asio::steady_timer::time_point::max());
    co_await core->drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return ServeResult{};
}

}  // namespace

asio::awaitable<ServeResult> serve_listener(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                            ShutdownReceiver shutdown, ServerOptions options) {
  auto strand = asio::make_strand(acceptor.get_executor());
  auto core = std::make_shared<ServerCore>(std::move(acceptor), strand);
  // The accept loop and the stop share the server's strand, whatever
  // executor this coroutine was started on.
  co_return co_await asio::co_spawn(strand, run_server(core, std::move(router), std::move(shutdown), options),
                                    asio::use_awaitable);
}

void spawn_server(tcp::acceptor acceptor, BridgeHttpState state, ShutdownReceiver shutdown,
                  std::function<void(const ServeResult&)> on_end, ServerOptions options) {
  const asio::any_io_executor executor = acceptor.get_executor();
  auto shared_router = std::make_shared<const Router>(router(std::move(state)));
  asio::co_spawn(executor, serve_listener(std::move(acceptor), std::move(shared_router), std::move(shutdown), options),
                 [on_end = std::move(on_end)](std::exception_ptr failure, ServeResult result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result = std::unexpected(common::IoError::custom(common::IoErrorKind::Other, e.what()));
                     } catch (...) {
                       result = std::unexpected(common::IoError::custom(common::IoErrorKind::Other, "server failed"));
                     }
                   }
                   if (on_end) on_end(result);
                 });
}

}  // namespace bridge::http
