#include "bridge/http/server.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>
#include <variant>

#include "bridge/http/blocking_pool.h"
#include "common/memory.h"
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

// The date of the current second, made once per second and thread rather
// than once per answer.
std::string_view current_http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_text = http_date(now);
    cached_second = second;
  }
  return cached_text;
}

}  // namespace

// ---- response heads -----------------------------------------------------------

std::string serialize_head(const Response& response, unsigned version, std::size_t content_length,
                           std::string_view date, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[8];
  const int code_length = std::snprintf(code, sizeof code, "%u", response.result_int());
  head.append(code, static_cast<std::size_t>(code_length));
  head += ' ';
  head += response.reason();
  head += "\r\n";
  for (const auto& field : response) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "content-length: ";
  head += std::to_string(content_length);
  head += "\r\ndate: ";
  head += date;
  head += "\r\n";
  // HTTP/1.1 persists unless told otherwise, HTTP/1.0 only when told.
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

namespace {

// Request heads larger than this are refused (431); it leaves room for the
// cookies a browser keeps for 127.0.0.1.
constexpr std::size_t kHeaderLimit = 128 * 1024;

// While a body is read, the parser keeps back a chunk-size line or a
// trailer until it is complete; one longer than this is refused.
constexpr std::size_t kPendingLimit = kHeaderLimit;

// A connection that has written this much at once, without ever waiting
// for its peer, lets the other connections of its thread run before it goes
// on: a large answer to a fast reader must not hold them up until its end.
constexpr std::size_t kYieldAfter = 1024 * 1024;

// Answers from this size on have their memory handed back to the system a
// little later.
constexpr std::size_t kLargeAnswer = 1024 * 1024;
constexpr std::chrono::seconds kReleaseDelay{2};

// What one read asks of the socket: at first, and at most.
constexpr std::size_t kFirstReadSize = 1024;
constexpr std::size_t kReadSize = 64 * 1024;

// A body, like a request head, must arrive within this time, so that a
// client that announces a body and never sends it cannot hold a connection.
constexpr auto kBodyTimeout = std::chrono::seconds(30);

// How long, and for how many bytes, a connection closed with a body still
// arriving keeps reading before it closes.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;

// ---- one connection -------------------------------------------------------------

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

std::int64_t clock_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Connection {
  Connection(tcp::socket socket_in, Clock::duration write_timeout_in)
      : socket(std::move(socket_in)), write_timeout(write_timeout_in) {}
  tcp::socket socket;
  const Clock::duration write_timeout;
  // When the read or write in progress must have ended (a write: have moved
  // some bytes), as nanoseconds of the steady clock; kNoDeadline when none
  // is running. The accept unit's sweep cancels operations that are past
  // their deadline: one timer per unit rather than one timer, and one
  // system call, for every read and write.
  std::atomic<std::int64_t> deadline{kNoDeadline};
  beast::flat_buffer buffer;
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
  void write_within() { read_within(write_timeout); }
  void no_deadline() { deadline = kNoDeadline; }
};

bool expects_continue(const beast_http::fields& headers) {
  auto it = headers.find(beast_http::field::expect);
  return it != headers.end() && beast::iequals(it->value(), "100-continue");
}

// The one transfer coding the server reads is "chunked", alone. Any other
// coding, or chunked behind another one, would leave the body's length to
// guesswork, so such a request is refused rather than misread.
bool transfer_coding_acceptable(const beast_http::fields& headers) {
  bool seen = false;
  for (auto it = headers.find(beast_http::field::transfer_encoding);
       it != headers.end() && it->name() == beast_http::field::transfer_encoding; ++it) {
    if (seen) return false;
    seen = true;
    const beast_http::token_list codings{it->value()};
    auto coding = codings.begin();
    if (coding == codings.end() || !beast::iequals(*coding, "chunked") || ++coding != codings.end()) return false;
  }
  return true;
}

// How reading a request head or body ended.
enum class ReadEnd {
  Complete,
  Closed,        // the peer went away, the time ran out or the server stops: no answer
  TooLarge,      // a head, field or trailer over the limits: 431
  Malformed,     // 400
  BodyTooLarge,  // the body limit was exceeded
};

ReadEnd classify(const beast::error_code& ec) {
  if (ec == beast_http::error::header_limit) return ReadEnd::TooLarge;
  if (ec == beast_http::error::body_limit) return ReadEnd::BodyTooLarge;
  if (ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category()) {
    return ReadEnd::Malformed;
  }
  return ReadEnd::Closed;
}

// What the parser keeps back while a body is read: a chunk-size line that
// never ends is a malformed chunk; a complete one followed by a trailer that
// never ends is an oversized head field.
ReadEnd pending_too_long(const beast::flat_buffer& buffer) {
  std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  return pending.find("\r\n") == std::string_view::npos ? ReadEnd::Malformed : ReadEnd::TooLarge;
}

// What becomes of a body's bytes once parsed.
enum class BodyBytes { Kept, Dropped };

// Reads until the request head (or, with `whole`, the whole request) is
// parsed. The parsing runs here rather than inside the read operation, so
// that whatever the parser throws on hostile input (a field too long for
// it) ends only this connection, with an answer. A body nobody reads is
// dropped as it is parsed: it holds no memory.
asio::awaitable<ReadEnd> read_request(Connection& conn, Parser& parser, bool whole,
                                      BodyBytes body_bytes = BodyBytes::Kept) {
  beast::flat_buffer& buffer = conn.buffer;
  // The parser hands back each field as soon as it has read it and checks
  // its own limit only against what it still holds, so the size of the
  // whole head is counted here.
  std::size_t head_consumed = 0;
  for (;;) {
    if (buffer.size() > 0) {
      const bool in_head = !parser.is_header_done();
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return ReadEnd::TooLarge;
      } catch (const std::exception&) {
        co_return ReadEnd::Malformed;
      }
      buffer.consume(used);
      if (body_bytes == BodyBytes::Dropped) parser.get().body().clear();
      if (in_head) {
        head_consumed += used;
        const std::size_t held = parser.is_header_done() ? 0 : buffer.size();
        if (head_consumed + held > kHeaderLimit) co_return ReadEnd::TooLarge;
      }
      if (!ec) {
        if (whole ? parser.is_done() : parser.is_header_done()) co_return ReadEnd::Complete;
        if (used > 0 && buffer.size() > 0) continue;
      } else if (ec != beast_http::error::need_more) {
        co_return classify(ec);
      }
      if (parser.is_header_done() && buffer.size() >= kPendingLimit) co_return pending_too_long(buffer);
    }
    auto [ec, n] =
        co_await conn.socket.async_read_some(buffer.prepare(conn.read_size), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return ReadEnd::Closed;
      beast::error_code end;
      parser.put_eof(end);
      if (!end && (whole ? parser.is_done() : parser.is_header_done())) co_return ReadEnd::Complete;
      co_return ReadEnd::Closed;  // cut short: nobody is left to answer
    }
    if (ec) co_return ReadEnd::Closed;
    buffer.commit(n);
    if (n == conn.read_size) conn.read_size = std::min(conn.read_size * 2, kReadSize);
  }
}

asio::awaitable<ReadEnd> read_body(Connection& conn, Parser& parser, BodyBytes body_bytes = BodyBytes::Kept) {
  parser.body_limit(kBodyLimit);
  conn.read_within(kBodyTimeout);
  const ReadEnd end = co_await read_request(conn, parser, true, body_bytes);
  conn.no_deadline();
  co_return end;
}

struct Exchange {
  Response response;
  bool close_after = false;
  // Keep reading for a moment after the answer, so that closing does not
  // reset the connection under a body the peer is still sending.
  bool linger = false;
};

// A bare answer (no body, no headers of the bridge's own) that ends the
// connection.
Exchange refusal(ReadEnd end) {
  const Status status = end == ReadEnd::TooLarge ? Status::request_header_fields_too_large : Status::bad_request;
  return Exchange{empty_response(status), true, true};
}

enum class Drain { Done, CloseAfter, Drop };

// A body nobody reads is read and dropped, so that the next request on the
// connection starts where it should.
asio::awaitable<std::variant<Drain, ReadEnd>> drain_body(Connection& conn, Parser& parser) {
  if (parser.is_done()) co_return Drain::Done;
  // A client waiting for "100 Continue" is not invited to send a body that
  // nobody reads: the connection simply ends after the answer.
  if (expects_continue(parser.get())) co_return Drain::CloseAfter;
  const auto length = parser.content_length();
  if (length && *length > kBodyLimit) co_return Drain::CloseAfter;
  const ReadEnd end = co_await read_body(conn, parser, BodyBytes::Dropped);
  switch (end) {
    case ReadEnd::Complete:
      co_return Drain::Done;
    case ReadEnd::BodyTooLarge:
      co_return Drain::CloseAfter;
    case ReadEnd::Closed:
      co_return Drain::Drop;
    case ReadEnd::TooLarge:
    case ReadEnd::Malformed:
      break;
  }
  co_return end;
}

// Writes all of `buffers`. Most answers fit in the socket's buffer: they are
// written here at once, without a trip through the scheduler to complete an
// asynchronous write. False when the peer is gone or took nothing for the
// write limit; the connection is then reset.
template <class Buffers>
asio::awaitable<bool> write_all(Connection& conn, const Buffers& buffers) {
  beast::error_code ec;
  std::size_t written = conn.socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    written = 0;
    ec = {};
  }
  if (ec) {
    conn.abort = true;
    co_return false;
  }
  std::size_t left = asio::buffer_size(buffers) - written;
  if (left == 0) {
    conn.unyielded += written;
    co_return true;
  }
  conn.unyielded = 0;  // the wait below lets the others run
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  while (left > 0) {
    // Renewed with every step that moves bytes: only a peer that takes
    // nothing for the whole limit is cut off, however large the answer.
    conn.write_within();
    auto [write_error, n] = co_await conn.socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (write_error) {
      conn.no_deadline();
      conn.abort = true;
      co_return false;
    }
    rest.consume(n);
    left -= n;
  }
  conn.no_deadline();
  co_return true;
}

// Sends the bytes of `source` with the texts that wait before it, a piece at
// a time. A source that cannot give the length the head announced (or gives
// more) leaves an answer that must not look complete: it is cut short.
asio::awaitable<bool> send_source(Connection& conn, BodySource& source, std::vector<asio::const_buffer>& waiting) {
  const std::uint64_t length = source.length();
  std::uint64_t given = 0;
  for (;;) {
    const std::optional<std::string_view> bytes = source.next();
    if (!bytes || bytes->size() > length - given) {
      conn.abort = true;
      co_return false;
    }
    if (bytes->empty()) break;
    given += bytes->size();
    waiting.push_back(asio::buffer(bytes->data(), bytes->size()));
    if (!co_await write_all(conn, waiting)) co_return false;
    waiting.clear();
    if (conn.unyielded >= kYieldAfter) {
      conn.unyielded = 0;
      co_await asio::post(conn.socket.get_executor(), asio::use_awaitable);
    }
  }
  if (given != length) {
    conn.abort = true;
    co_return false;
  }
  co_return true;
}

// Sends the answer: its head and body in one gathered write or, with
// pieces, each text with the next piece of a source that follows it.
asio::awaitable<bool> send(Connection& conn, Response& response, unsigned version, bool head_only, bool keep_alive) {
  const std::string head = serialize_head(response, version, response.body_length(), current_http_date(), keep_alive);
  const std::string_view body = response.body();
  if (head_only || response.pieces.empty()) {
    const std::array<asio::const_buffer, 2> whole{asio::buffer(head),
                                                  head_only ? asio::const_buffer() : asio::buffer(body)};
    co_return co_await write_all(conn, whole);
  }
  std::vector<asio::const_buffer> waiting{asio::buffer(head), asio::buffer(body)};
  for (BodyPiece& piece : response.pieces) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      waiting.push_back(asio::buffer(*text));
    } else if (!co_await send_source(conn, *std::get<std::unique_ptr<BodySource>>(piece), waiting)) {
      co_return false;
    }
  }
  if (waiting.empty()) co_return true;
  co_return co_await write_all(conn, waiting);
}

// Everything between a complete request head and the answer: routing, the
// extractors in their order, and the handler. None when the connection must
// be dropped without an answer.
asio::awaitable<std::optional<Exchange>> exchange(Connection& conn, Parser& parser, const Router& router,
                                                  const ServerResources& resources) {
  const auto& request = parser.get();
  if (!transfer_coding_acceptable(request)) co_return refusal(ReadEnd::Malformed);

  std::optional<Response> early;
  bool close_after = false;
  RouteMatch match;
  std::vector<std::string> params;
  std::optional<RequestTarget> target = parse_request_target(request.target());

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

  ByteBudget::Reservation body_reservation;
  bool body_unread = !parser.is_done();
  if (!early && match.route->body == BodyUse::Json && body_unread) {
    // The body's bytes are reserved before any is read. While the budget has
    // no room the body stays with the client (TCP holds it back), and its
    // time limit starts only once there is room for it.
    const auto length = parser.content_length();
    body_reservation = co_await resources.budget->reserve(length ? static_cast<std::size_t>(*length) : kBodyLimit);
    if (expects_continue(request)) {
      const std::string_view go_on =
          request.version() == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_all(conn, asio::buffer(go_on.data(), go_on.size()))) co_return std::nullopt;
    }
    switch (const ReadEnd end = co_await read_body(conn, parser)) {
      case ReadEnd::Complete:
        break;
      case ReadEnd::BodyTooLarge:
        co_return Exchange{plain_text_response(Status::payload_too_large,
                                               "Failed to buffer the request body: length limit exceeded"),
                           true, true};
      case ReadEnd::Closed:
        co_return std::nullopt;
      case ReadEnd::TooLarge:
      case ReadEnd::Malformed:
        co_return refusal(end);
    }
    body_unread = false;
  }
  if (body_unread && !close_after) {
    const auto drained = co_await drain_body(conn, parser);
    if (const auto* end = std::get_if<ReadEnd>(&drained)) co_return refusal(*end);
    switch (std::get<Drain>(drained)) {
      case Drain::Done:
        break;
      case Drain::CloseAfter:
        close_after = true;
        break;
      case Drain::Drop:
        co_return std::nullopt;
    }
  }
  if (early) co_return Exchange{std::move(*early), close_after, close_after};

  RequestContext context{router.state(), request, resources, std::move(params), std::nullopt, {},
                         std::move(body_reservation)};
  if (target->query) context.query = *target->query;
  if (match.route->body == BodyUse::Json) context.body = std::move(parser.get().body());
  Response response = co_await match.route->handler(context);
  co_return Exchange{std::move(response), close_after, close_after};
}

// The peer may still be sending a body nobody read. Closing now would reset
// the connection and could destroy the answer before the peer has read it,
// so its bytes are read and dropped for a moment first. (A function of its
// own: the coroutine frame of every connection stays small.)
asio::awaitable<void> drop_the_rest(Connection& conn) {
  conn.read_within(kLingerTime);
  std::size_t dropped = 0;
  const auto chunk = std::make_unique<char[]>(kLingerChunk);
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(chunk.get(), kLingerChunk),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += n;
  }
}

// The allocator keeps the memory of large answers (a document read whole,
// its escaped body) for reuse, which after a burst of reads of large
// documents can hold far more than the bridge needs while idle. Once large
// answers have stopped for a couple of seconds it is asked to give it back.
struct MemoryRelease {
  std::atomic<bool> pending{false};
  std::atomic<std::int64_t> last_large_answer{0};
};

MemoryRelease& memory_release() {
  static MemoryRelease release;
  return release;
}

// `waiting` clears the pending mark however the wait ends, even when its
// context goes away first; it travels with the wait while the wait goes on.
void release_memory_after(const asio::any_io_executor& executor, Clock::duration delay, std::shared_ptr<void> waiting) {
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  timer->async_wait([timer, executor, waiting = std::move(waiting)](const beast::error_code& ec) mutable {
    if (ec) return;
    const auto quiet = std::chrono::nanoseconds(clock_now() - memory_release().last_large_answer.load());
    if (quiet < kReleaseDelay) {
      release_memory_after(executor, kReleaseDelay - quiet, std::move(waiting));
      return;
    }
    common::release_free_memory();
  });
}

void release_memory_soon(const asio::any_io_executor& executor) {
  MemoryRelease& release = memory_release();
  release.last_large_answer = clock_now();
  if (release.pending.exchange(true)) return;
  release_memory_after(executor, kReleaseDelay, std::shared_ptr<void>(nullptr, [](void*) {
                         memory_release().pending = false;
                       }));
}

asio::awaitable<void> serve_requests(Connection& conn, const Router& router, const ServerOptions& options,
                                     const ServerResources& resources) {
  bool linger = false;
  while (!conn.stopping) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The limit is applied once the route is known: only bodies that are read
    // are limited, and a body that is too long is answered, not dropped.
    parser.body_limit(boost::none);
    parser.eager(false);

    conn.read_within(options.request_head_timeout);
    conn.reading_head = true;
    const ReadEnd head = co_await read_request(conn, parser, false);
    conn.reading_head = false;
    conn.no_deadline();

    std::optional<Exchange> result;
    if (head == ReadEnd::Complete) {
      parser.eager(true);
      result = co_await exchange(conn, parser, router, resources);
    } else if (head == ReadEnd::TooLarge || head == ReadEnd::Malformed) {
      result = refusal(head);
    }
    if (!result) break;

    // A head the parser refused has no version of its own to answer in.
    const unsigned version = head == ReadEnd::Complete && parser.get().version() == 10 ? 10 : 11;
    const bool keep_alive =
        head == ReadEnd::Complete && parser.get().keep_alive() && !result->close_after && !conn.stopping;
    // HEAD gets the headers of GET, its length included, and no body.
    const bool head_only = head == ReadEnd::Complete && parser.get().method() == beast_http::verb::head;
    const bool large = result->response.body_length() >= kLargeAnswer;
    const bool lingers = result->linger;
    const bool sent = co_await send(conn, result->response, version, head_only, keep_alive);
    result.reset();
    if (large) release_memory_soon(conn.socket.get_executor());
    if (!sent) break;
    if (!keep_alive) {
      linger = lingers;
      break;
    }
  }
  if (conn.abort) co_return;
  beast::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) co_await drop_the_rest(conn);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                       ServerOptions options, std::shared_ptr<const ServerResources> resources) {
  try {
    co_await serve_requests(*conn, *router, options, *resources);
  } catch (const std::exception&) {
    // A handler that failed unexpectedly leaves nothing sensible to answer;
    // the failure ends this connection only.
    conn->abort = true;
  }
  beast::error_code ignored;
  if (conn->abort) {
    // A reset rather than an orderly end: the peer cannot take a cut-short
    // answer for a whole one, and the kernel drops at once what is still
    // queued for a peer that stopped reading.
    conn->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  conn->socket.close(ignored);
}

// ---- the listener ---------------------------------------------------------------

std::shared_ptr<ByteBudget> process_budget() {
  static const std::shared_ptr<ByteBudget> budget = ByteBudget::create(kInFlightBudget);
  return budget;
}

// One accept loop with the connections it took. With connection contexts,
// every context has a unit of its own on a duplicate of the listening
// descriptor: a burst of clients is then taken off the backlog by every
// thread at once, and a connection runs where it was accepted. Without, one
// unit on the acceptor's context gives each connection a strand.
struct AcceptUnit {
  AcceptUnit(tcp::acceptor acceptor_in, bool own_strands_in, Clock::duration sweep_interval_in)
      : strand(asio::make_strand(acceptor_in.get_executor())),
        acceptor(std::move(acceptor_in)),
        own_strands(own_strands_in),
        sweep_interval(sweep_interval_in),
        pause(strand),
        drained(strand),
        sweep(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  const bool own_strands;
  const Clock::duration sweep_interval;
  // Everything below is touched on `strand` only.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;
  bool sweeping = false;
  asio::steady_timer pause;
  asio::steady_timer drained;
  asio::steady_timer sweep;

  // Runs the sweep for as long as the unit has connections: an idle bridge
  // wakes for nothing.
  void start_sweeping(const std::shared_ptr<AcceptUnit>& self) {
    if (sweeping) return;
    sweeping = true;
    asio::co_spawn(strand, sweep_deadlines(self), asio::detached);
  }

  static asio::awaitable<void> sweep_deadlines(std::shared_ptr<AcceptUnit> unit) {
    while (!unit->connections.empty()) {
      unit->sweep.expires_after(unit->sweep_interval);
      co_await unit->sweep.async_wait(asio::as_tuple(asio::use_awaitable));
      const std::int64_t now = clock_now();
      for (const auto& conn : unit->connections) {
        if (conn->deadline.load(std::memory_order_relaxed) > now) continue;
        // Checked again where the connection runs: it may have finished
        // that read meanwhile.
        asio::post(conn->socket.get_executor(), [conn] {
          beast::error_code ignored;
          if (conn->deadline.load(std::memory_order_relaxed) <= clock_now()) conn->socket.cancel(ignored);
        });
      }
    }
    unit->sweeping = false;
  }

  asio::any_io_executor connection_executor() {
    if (own_strands) return asio::make_strand(acceptor.get_executor());
    return acceptor.get_executor();
  }

  void begin_stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    for (const auto& conn : connections) {
      conn->stopping = true;
      // A connection waiting for its next request has nothing to finish.
      asio::post(conn->socket.get_executor(), [conn] {
        beast::error_code ignored;
        if (conn->reading_head) conn->socket.cancel(ignored);
      });
    }
  }
};

bool is_peer_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> run_accept_unit(std::shared_ptr<AcceptUnit> unit, std::shared_ptr<const Router> router,
                                      ServerOptions options, std::shared_ptr<const ServerResources> resources) {
  // Connections are taken off the queue as long as there are any, without a
  // round through the scheduler for each: a burst of clients must not wait
  // in (or overflow) the listen backlog while the loop catches up.
  beast::error_code mode_error;
  unit->acceptor.non_blocking(true, mode_error);
  while (!unit->stopping) {
    tcp::socket socket(unit->connection_executor());
    beast::error_code ec;
    unit->acceptor.accept(socket, ec);
    if (!ec) {
      // A large answer goes out in several writes: without this, its last
      // piece would wait for the peer's delayed acknowledgement.
      beast::error_code option_error;
      socket.set_option(tcp::no_delay(true), option_error);
      // Writes are tried at once and wait only when the socket is full.
      socket.non_blocking(true, option_error);
      auto conn = std::make_shared<Connection>(std::move(socket), options.write_timeout);
      unit->connections.insert(conn);
      unit->start_sweeping(unit);
      asio::co_spawn(conn->socket.get_executor(), serve_connection(conn, router, options, resources),
                     [unit, conn](std::exception_ptr) {
                       asio::post(unit->strand, [unit, conn] {
                         unit->connections.erase(conn);
                         if (unit->connections.empty()) unit->drained.cancel();
                       });
                     });
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_error] =
          co_await unit->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      (void)wait_error;
      continue;
    }
    if (unit->stopping || is_peer_accept_error(ec) || ec == asio::error::interrupted) continue;
    // Out of descriptors and the like: give the system a moment.
    unit->pause.expires_after(std::chrono::seconds(1));
    co_await unit->pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (!unit->connections.empty()) {
    unit->drained.expires_at(asio::steady_timer::time_point::max());
    co_await unit->drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The listening socket once per connection context; none when it cannot be
// duplicated (the caller then serves it from its own context).
std::vector<tcp::acceptor> spread_acceptor(tcp::acceptor& acceptor, const ServerOptions& options) {
  std::vector<tcp::acceptor> spread;
  beast::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) return spread;
  for (asio::io_context* context : options.connection_contexts) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return {};
    tcp::acceptor copy(*context);
    copy.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return {};
    }
    spread.push_back(std::move(copy));
  }
  return spread;
}

// Completes when every unit has ended.
struct UnitsDone {
  explicit UnitsDone(asio::any_io_executor executor, std::size_t count) : strand(executor), timer(strand), left(count) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::size_t left;  // on `strand`
};

asio::awaitable<ServeResult> wait_for_units(std::shared_ptr<UnitsDone> done) {
  while (done->left > 0) co_await done->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ServeResult{};
}

}  // namespace

asio::awaitable<ServeResult> serve_listener(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                            ShutdownReceiver shutdown, ServerOptions options) {
  // Deadlines are kept to an eighth of the shorter time-out (a second at most).
  const Clock::duration sweep_interval =
      std::clamp<Clock::duration>(std::min(options.request_head_timeout, options.write_timeout) / 8,
                                  std::chrono::milliseconds(10), std::chrono::seconds(1));
  auto resources = std::make_shared<const ServerResources>(
      ServerResources{options.budget ? options.budget : process_budget(),
                      options.blocking ? *options.blocking : blocking_pool_executor()});
  std::vector<std::shared_ptr<AcceptUnit>> units;
  std::vector<tcp::acceptor> spread = spread_acceptor(acceptor, options);
  if (!spread.empty()) {
    beast::error_code ignored;
    acceptor.close(ignored);  // the copies keep the socket listening
    for (auto& copy : spread) units.push_back(std::make_shared<AcceptUnit>(std::move(copy), false, sweep_interval));
  } else {
    units.push_back(std::make_shared<AcceptUnit>(std::move(acceptor), true, sweep_interval));
  }

  shutdown.on_shutdown([weak_units = std::vector<std::weak_ptr<AcceptUnit>>(units.begin(), units.end())] {
    for (const auto& weak : weak_units) {
      if (auto unit = weak.lock()) asio::post(unit->strand, [unit] { unit->begin_stop(); });
    }
  });

  auto done = std::make_shared<UnitsDone>(co_await asio::this_coro::executor, units.size());
  done->timer.expires_at(asio::steady_timer::time_point::max());
  for (const auto& unit : units) {
    asio::co_spawn(unit->strand, run_accept_unit(unit, router, options, resources), [done](std::exception_ptr) {
      asio::post(done->strand, [done] {
        if (--done->left == 0) done->timer.cancel();
      });
    });
  }
  // Waits on the strand that counts, so the count and the wait never race.
  co_return co_await asio::co_spawn(done->strand, wait_for_units(done), asio::use_awaitable);
}

void spawn_server(tcp::acceptor acceptor, BridgeHttpState state, ShutdownReceiver shutdown,
                  std::function<void(const ServeResult&)> on_end, ServerOptions options) {
  const asio::any_io_executor executor = acceptor.get_executor();
  auto shared_router = std::make_shared<const Router>(router(std::move(state)));
  asio::co_spawn(executor,
                 serve_listener(std::move(acceptor), std::move(shared_router), std::move(shutdown), std::move(options)),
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
