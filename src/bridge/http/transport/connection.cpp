#include "bridge/http/transport/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <variant>
#include <vector>

#include "bridge/http/transport/memory_release.h"
#include "bridge/http/transport/wire.h"

namespace bridge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Status = beast_http::status;
using Parser = beast_http::request_parser<beast_http::string_body>;

namespace {

std::atomic<std::size_t>& idle_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Connections chosen for eviction that have not gone yet.
std::atomic<std::size_t>& evicting_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// While it lives, `conn` is idle since `since` (see Connection::idle_since).
struct Idle {
  Idle(Connection& conn_in, std::int64_t since) : conn(conn_in) {
    // A choice for eviction made before its last request came is void: it
    // is idle anew, and counted anew.
    spare_from_eviction(conn);
    conn.idle = true;
    conn.idle_since = since;
    ++idle_count();
  }
  ~Idle() {
    conn.idle = false;
    conn.idle_since = kNoDeadline;
    // One chosen for eviction was no longer counted.
    if (!conn.evicted.load(std::memory_order_relaxed)) --idle_count();
  }
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  Connection& conn;
};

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

// A body nobody reads is read and dropped, up to this length, rather than
// closing the connection under it; a longer one ends the connection after
// the answer. Dropping holds no more than one read of it.
constexpr std::size_t kDroppedBodyLimit = 2 * 1024 * 1024;

// How long, and for how many bytes, a connection closed with a body still
// arriving keeps reading before it closes.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;

bool expects_continue(const beast_http::fields& headers) {
  auto it = headers.find(beast_http::field::expect);
  return it != headers.end() && beast::iequals(it->value(), "100-continue");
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

// A body's share of the budget while it is read: what has arrived of it,
// and the read about to be made. It grows before each read rather than
// being reserved whole up front, so that a client that announces a body and
// sends little or nothing of it holds next to nothing.
//
// Bodies that grow a read at a time could between them take all the room
// and then all wait for more, none able to end. So a read's room is taken
// at once only while room for a whole body (`spare`) stays free beside it;
// a body that finds less waits, in turn, for all the rest it may need, and
// once granted never waits again. Only a body that had to wait holds room
// ahead of its bytes.
struct BodyShare {
  ByteBudget& budget;
  ByteBudget::Reservation body_reservation;
  // The body's limit, or its announced length when that is smaller.
  std::size_t most = 0;
  // The limit of bodies like it: room for one of them to end.
  std::size_t spare = 0;
  // The body's own: the wait for room counts against its time limit.
  Clock::time_point deadline;
};

// Grows `share` to the `arrived` bytes of the body in memory and the
// `next_read` that may follow them. False when the room did not come by the
// body's deadline.
asio::awaitable<bool> grow_for_read(BodyShare& share, std::size_t arrived, std::size_t next_read) {
  ByteBudget::Reservation& body_reservation = share.body_reservation;
  const std::size_t wanted = std::min(share.most, arrived + next_read);
  if (wanted <= body_reservation.bytes()) co_return true;
  if (share.budget.try_grow(body_reservation, wanted - body_reservation.bytes(), share.spare)) co_return true;
  co_return co_await share.budget.grow_until(body_reservation, share.most - body_reservation.bytes(), share.deadline);
}

// Whether the rest of a body of `length` bytes has arrived with its head:
// in the buffer already, or in the socket, taken now in one read without
// waiting. Such a body costs no more than the read that brought it, which
// every connection may make, so it is taken without asking the budget and
// never waits behind other bodies (a registration as `url` sends it is a
// few hundred bytes, sent with its head in one write). Whatever this read
// brings of a body that has not arrived whole is counted with the rest of
// it once it asks for room.
bool arrived_whole(Connection& conn, std::uint64_t length) {
  const std::size_t buffered = conn.buffer.size();
  if (length <= buffered) return true;
  // Only a socket that does not block says at once that nothing is there.
  if (length - buffered > kReadSize || !conn.socket.non_blocking()) return false;
  const std::size_t missing = static_cast<std::size_t>(length - buffered);
  beast::error_code ec;
  // An error is met again by the read that follows.
  const std::size_t n = conn.socket.read_some(conn.buffer.prepare(missing), ec);
  if (ec) return false;
  conn.buffer.commit(n);
  return n == missing;
}

// What a request head holds while it is read: the fields the parser has
// taken (each in an allocation of its own, with the bookkeeping of a node
// of the parser's field list, counted here at kFieldOverhead) and the
// buffer it is read into. A head that holds at most kHeadAllowance of it
// is what every connection may hold; beyond that, it holds what it has
// reserved of the budget (in strangers' room where the budget has one),
// or heads that never end would grow the bridge without limit. The
// fields' bookkeeping is counted, since a head of tiny fields holds many
// times its length.
constexpr std::size_t kFieldOverhead = 96;

struct HeadShare {
  ByteBudget* budget = nullptr;
  ByteBudget::Reservation held;
  // What the parser has taken of the head, and in how many lines.
  std::size_t consumed = 0;
  std::size_t lines = 0;

  std::size_t parsed() const { return consumed + lines * kFieldOverhead; }
  // Covers `bytes` of head memory at once: false when the room is not
  // there (it is not waited for: a head that would wait holds its memory
  // meanwhile, unreserved).
  bool cover(std::size_t bytes) {
    if (bytes <= kHeadAllowance || bytes <= held.bytes()) return true;
    // The budget grants an ask larger than its lane all of the lane: that
    // is not room for this head.
    return budget && budget->try_grow(held, bytes - held.bytes(), 0) && held.bytes() >= bytes;
  }
};

// Lets the buffer go, but for the bytes it still holds, before the
// connection waits for more: a connection that waits keeps no read's room.
void release_spare(beast::flat_buffer& buffer) {
  if (buffer.capacity() > buffer.size()) buffer.shrink_to_fit();
}

// Reads until the request head (or, with `whole`, the whole request) is
// parsed. The parsing runs here rather than inside the read operation, so
// that whatever the parser throws on hostile input (a field too long for
// it) ends only this connection, with an answer. A body nobody reads is
// dropped as it is parsed: it holds no memory. A body that is kept grows
// its `share` before each read; a head (`head`) covers what it holds before
// it waits for more, and once it is whole, or it is refused.
asio::awaitable<ReadEnd> read_request(Connection& conn, Parser& parser, bool whole,
                                      BodyBytes body_bytes = BodyBytes::Kept, BodyShare* share = nullptr,
                                      HeadShare* head = nullptr) {
  beast::flat_buffer& buffer = conn.buffer;
  // The parser hands back each field as soon as it has read it and checks
  // its own limit only against what it still holds, so the size of the
  // whole head is counted here.
  HeadShare counted;
  HeadShare& in = head ? *head : counted;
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
      if (in_head) {
        const char* taken = static_cast<const char*>(buffer.data().data());
        in.consumed += used;
        in.lines += static_cast<std::size_t>(std::count(taken, taken + used, '\n'));
      }
      buffer.consume(used);
      if (body_bytes == BodyBytes::Dropped) parser.get().body().clear();
      if (in_head) {
        const std::size_t held = parser.is_header_done() ? 0 : buffer.size();
        if (in.consumed + held > kHeaderLimit) co_return ReadEnd::TooLarge;
        // A whole head is held until its answer has gone.
        if (head && parser.is_header_done() && !head->cover(head->parsed())) co_return ReadEnd::TooLarge;
      }
      if (!ec) {
        if (whole ? parser.is_done() : parser.is_header_done()) co_return ReadEnd::Complete;
        if (used > 0 && buffer.size() > 0) continue;
      } else if (ec != beast_http::error::need_more) {
        co_return classify(ec);
      }
      if (parser.is_header_done() && buffer.size() >= kPendingLimit) co_return pending_too_long(buffer);
    }
    // No room by the body's deadline: it ends as a body that did not arrive
    // in time.
    if (share && !co_await grow_for_read(*share, parser.get().body().size() + buffer.size(), conn.read_size)) {
      co_return ReadEnd::Closed;
    }
    beast::error_code ec;
    std::size_t n = 0;
    if (conn.socket.non_blocking() && conn.read_size > kFirstReadSize) {
      // Reads that have grown (a large head or body on its way): what has
      // arrived is read at once; only when nothing has does the connection
      // wait, and then for the socket to be readable, holding no room to
      // read into meanwhile. A connection whose reads are still at their
      // first size (one waiting for its next request, most of all) waits
      // in the read itself below, holding that first read's room: it costs
      // no more than this, and the wait costs the system no call of its own.
      for (;;) {
        n = conn.socket.read_some(buffer.prepare(conn.read_size), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) break;
        release_spare(buffer);
        // A head that stalls and cannot cover what it holds is refused.
        if (head && !parser.is_header_done() && !head->cover(buffer.capacity() + head->parsed())) {
          co_return ReadEnd::TooLarge;
        }
        auto [wait_error] = co_await conn.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_error) co_return ReadEnd::Closed;
      }
    } else {
      // The same cover for a head that trickles in reads too small to grow.
      if (head && !parser.is_header_done() && !head->cover(buffer.size() + conn.read_size + head->parsed())) {
        co_return ReadEnd::TooLarge;
      }
      std::tie(ec, n) =
          co_await conn.socket.async_read_some(buffer.prepare(conn.read_size), asio::as_tuple(asio::use_awaitable));
    }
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

asio::awaitable<ReadEnd> read_body(Connection& conn, Parser& parser, std::size_t limit, Clock::time_point deadline,
                                   BodyBytes body_bytes, BodyShare* share = nullptr) {
  parser.body_limit(limit);
  conn.end_by(deadline);
  const ReadEnd end = co_await read_request(conn, parser, true, body_bytes, share);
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
asio::awaitable<std::variant<Drain, ReadEnd>> drain_body(Connection& conn, Parser& parser,
                                                         const ServerOptions& options) {
  if (parser.is_done()) co_return Drain::Done;
  // A client waiting for "100 Continue" is not invited to send a body that
  // nobody reads: the connection simply ends after the answer.
  if (expects_continue(parser.get())) co_return Drain::CloseAfter;
  const auto length = parser.content_length();
  if (length && *length > kDroppedBodyLimit) co_return Drain::CloseAfter;
  const ReadEnd end =
      co_await read_body(conn, parser, kDroppedBodyLimit, Clock::now() + options.body_timeout, BodyBytes::Dropped);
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
// asynchronous write (`at_once` then says so). False when the peer is gone
// or took too little for the write limit; the connection is then reset.
template <class Buffers>
asio::awaitable<bool> write_all(Connection& conn, const Buffers& buffers, bool* at_once = nullptr) {
  if (at_once) *at_once = false;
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
  conn.written += written;
  std::size_t left = asio::buffer_size(buffers) - written;
  if (left == 0) {
    conn.unyielded += written;
    if (at_once) *at_once = true;
    co_return true;
  }
  conn.unyielded = 0;  // the wait below lets the others run
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  while (left > 0) {
    // Renewed by the sweep while the peer keeps taking bytes at a useful
    // rate, judged across the connection's writes: only a peer that takes
    // less than that over the limit is cut off, however large the answer
    // and however slowly it is read.
    conn.write_within();
    auto [write_error, n] = co_await conn.socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    conn.write_done();
    if (write_error) {
      conn.abort = true;
      co_return false;
    }
    conn.written += n;
    rest.consume(n);
    left -= n;
  }
  co_return true;
}

// Growing a source's pieces never takes the last of this room in the budget:
// it is left to asks that wait for room (a read's first pass, say), since
// growing is only ever tried, never waited for.
constexpr std::size_t kGrowthSpare = 1024 * 1024;

// Sends the bytes of `source` with the texts that wait before it, a piece at
// a time. A source that cannot give the length the head announced (or gives
// more) leaves an answer that must not look complete: it is cut short. Its
// pieces grow, within `held`, while its peer takes each of them at once.
asio::awaitable<bool> send_source(Connection& conn, BodySource& source, std::vector<asio::const_buffer>& waiting,
                                  ByteBudget::Reservation& held) {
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
    bool at_once = false;
    if (!co_await write_all(conn, waiting, &at_once)) co_return false;
    waiting.clear();
    if (at_once && source.growth() > 0 && held.try_grow(source.growth(), kGrowthSpare)) source.grow();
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
    } else if (!co_await send_source(conn, *std::get<std::unique_ptr<BodySource>>(piece), waiting, response.held)) {
      co_return false;
    }
  }
  if (waiting.empty()) co_return true;
  co_return co_await write_all(conn, waiting);
}

// What became of a request's body: read for the application or dropped,
// and the connection goes on (or ends after the answer); or the body cannot
// be taken and this answer replaces the application's; or the peer is gone.
struct BodyDone {
  ByteBudget::Reservation body_reservation;
  bool close_after = false;
};
struct PeerGone {};
using BodyOutcome = std::variant<BodyDone, Exchange, PeerGone>;

// Reads the body whole, at most `body_limit` bytes of it, or without a
// limit reads and drops what the peer sends of it. A `stranger`'s body
// grows only in the budget's room for strangers. `large_body`: a body was
// kept whose memory is worth handing back once it is gone.
asio::awaitable<BodyOutcome> settle_body(Connection& conn, Parser& parser, std::optional<std::size_t> body_limit,
                                         bool stranger, const ServerOptions& options,
                                         const ServerResources& resources, bool& large_body) {
  if (parser.is_done()) co_return BodyDone{};
  if (!body_limit) {
    const auto drained = co_await drain_body(conn, parser, options);
    if (const auto* end = std::get_if<ReadEnd>(&drained)) co_return refusal(*end);
    switch (std::get<Drain>(drained)) {
      case Drain::Done:
        co_return BodyDone{};
      case Drain::CloseAfter:
        co_return BodyDone{{}, true};
      case Drain::Drop:
        break;
    }
    co_return PeerGone{};
  }
  const auto& request = parser.get();
  const auto length = parser.content_length();
  // The parser checks an announced length against a limit only while the
  // head is read, before the limit is known.
  if (length && *length > *body_limit) co_return Exchange{body_too_large_response(), true, true};
  // The body's time limit runs from the end of its head.
  const Clock::time_point deadline = Clock::now() + options.body_timeout;
  if (expects_continue(request)) {
    const std::string_view go_on =
        request.version() == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_all(conn, asio::buffer(go_on.data(), go_on.size()))) co_return PeerGone{};
  }
  BodyShare share{*resources.budget, stranger ? resources.budget->for_stranger() : ByteBudget::Reservation(),
                  *body_limit, *body_limit, deadline};
  if (length) share.most = static_cast<std::size_t>(std::min<std::uint64_t>(*length, *body_limit));
  const bool whole = length && arrived_whole(conn, *length);
  const ReadEnd end =
      co_await read_body(conn, parser, *body_limit, deadline, BodyBytes::Kept, whole ? nullptr : &share);
  large_body = parser.get().body().size() >= kLargeHeld;
  switch (end) {
    case ReadEnd::Complete:
      co_return BodyDone{std::move(share.body_reservation)};
    case ReadEnd::BodyTooLarge:
      co_return Exchange{body_too_large_response(), true, true};
    case ReadEnd::Closed:
      co_return PeerGone{};
    case ReadEnd::TooLarge:
    case ReadEnd::Malformed:
      co_return refusal(end);
  }
  co_return PeerGone{};
}

// Everything between a complete request head and the answer: the
// application's decision on the head, the body, and the application's
// answer. None when the connection must be dropped without an answer.
asio::awaitable<std::optional<Exchange>> exchange(Connection& conn, Parser& parser, const Application& application,
                                                  const ServerOptions& options, const ServerResources& resources,
                                                  bool& large_body) {
  const auto length = parser.content_length();
  HeadDecision decision =
      application.on_head(parser.get(), length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  auto* now = std::get_if<AnswerNow>(&decision);
  if (now && now->close_after) co_return Exchange{std::move(now->response), true, true};
  auto* later = std::get_if<AnswerAfterBody>(&decision);
  const std::optional<std::size_t> body_limit = later ? later->body_limit : std::nullopt;
  const bool stranger = later && later->stranger;
  BodyOutcome body = co_await settle_body(conn, parser, body_limit, stranger, options, resources, large_body);
  if (std::holds_alternative<PeerGone>(body)) co_return std::nullopt;
  if (auto* instead = std::get_if<Exchange>(&body)) co_return std::move(*instead);
  BodyDone& done = std::get<BodyDone>(body);
  if (now) co_return Exchange{std::move(now->response), done.close_after, done.close_after};

  ReceivedRequest request{parser.get(), body_limit ? std::move(parser.get().body()) : std::string(),
                          std::move(done.body_reservation)};
  Response response = co_await later->request->answer(std::move(request), resources);
  co_return Exchange{std::move(response), done.close_after, done.close_after};
}

// The peer may still be sending a body nobody read. Closing now would reset
// the connection and could destroy the answer before the peer has read it,
// so its bytes are read and dropped for a moment first. (A function of its
// own: the coroutine frame of every connection stays small.)
asio::awaitable<void> drop_the_rest(Connection& conn) {
  conn.end_within(kLingerTime);
  // What was read and not parsed is dropped too.
  conn.buffer.clear();
  conn.buffer.shrink_to_fit();
  // Nothing is left to give it: it is the first to go for a new connection.
  const Idle idle(conn, 0);
  std::size_t dropped = 0;
  // The bytes are dropped, so every lingering connection of the thread reads
  // into one chunk (each read is made on the connection's own thread): the
  // hundreds of refused heads a flood leaves lingering hold nothing each.
  thread_local std::array<char, kLingerChunk> chunk;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += n;
  }
}

asio::awaitable<void> serve_requests(Connection& conn, const Application& application, const ServerOptions& options,
                                     const ServerResources& resources) {
  bool linger = false;
  while (!conn.stopping) {
    // Given back once the parser, and with it the head, has gone.
    HeadShare head_share{resources.budget.get(), resources.budget->for_stranger()};
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The limit is applied once the route is known: only bodies that are read
    // are limited, and a body that is too long is answered, not dropped.
    parser.body_limit(boost::none);
    parser.eager(false);

    conn.end_within(options.request_head_timeout);
    conn.reading_head = true;
    // Each request's reads start small again, whatever the last body took.
    conn.read_size = kFirstReadSize;
    std::optional<Idle> idle(std::in_place, conn, clock_now());
    const ReadEnd head = co_await read_request(conn, parser, false, BodyBytes::Kept, nullptr, &head_share);
    idle.reset();
    conn.reading_head = false;
    conn.no_deadline();

    std::optional<Exchange> result;
    bool large_body = false;
    if (head == ReadEnd::Complete) {
      // However large the head, its answer, which may wait long for its
      // reader, keeps no room it was read into.
      release_spare(conn.buffer);
      parser.eager(true);
      result = co_await exchange(conn, parser, application, options, resources, large_body);
    } else if (head == ReadEnd::TooLarge || head == ReadEnd::Malformed) {
      result = refusal(head);
    }
    if (!result) {
      // A large body cut short goes with the connection.
      if (large_body) release_memory_soon(conn.socket.get_executor());
      break;
    }

    // A head the parser refused has no version of its own to answer in.
    const unsigned version = head == ReadEnd::Complete && parser.get().version() == 10 ? 10 : 11;
    const bool keep_alive =
        head == ReadEnd::Complete && parser.get().keep_alive() && !result->close_after && !conn.stopping;
    // HEAD gets the headers of GET, its length included, and no body.
    const bool head_only = head == ReadEnd::Complete && parser.get().method() == beast_http::verb::head;
    const bool large = large_body || result->response.body_length() >= kLargeHeld;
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

}  // namespace

std::size_t idle_connections() { return idle_count().load(); }

std::size_t evictions_in_flight() { return evicting_count().load(); }

void choose_for_eviction(Connection& conn) {
  if (!conn.idle || conn.evicted.exchange(true)) return;
  --idle_count();
  ++evicting_count();
}

void spare_from_eviction(Connection& conn) {
  // Its Idle mark, gone already or not yet made, does not count it.
  if (!conn.idle && conn.evicted.exchange(false)) --evicting_count();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Application> application,
                                       ServerOptions options, std::shared_ptr<const ServerResources> resources) {
  try {
    co_await serve_requests(*conn, *application, options, *resources);
  } catch (const std::exception&) {
    // An answer that failed unexpectedly leaves nothing sensible to send;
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

}  // namespace bridge::http
