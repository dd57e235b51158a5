// What the server asks of the application behind it. The server reads
// requests and sends answers; what a request means, and its answer, is the
// application's. For every complete request head the server asks twice:
//
//   1. on_head(): answer at once, or go on once the body has been read
//      whole (at most so many bytes of it) or read and dropped;
//   2. answer(): the answer to the whole request, with what on_head() made
//      of the head handed back as it was, so that nothing is worked out
//      twice.
//
// Everything in between (the budget for the body, its time limit, "100
// Continue", a body too long, a peer that goes away) is the server's.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bridge/http/byte_budget.h"
#include "bridge/http/message.h"
#include "bridge/http/resources.h"

namespace bridge::http {

// The answer is known from the head alone.
struct AnswerNow {
  Response response;
  // The connection ends after the answer, any body left unread. Otherwise a
  // body is read and dropped first, so that the next request on the
  // connection starts where it should.
  bool close_after = false;
};

// The answer needs the whole request.
struct AnswerAfterBody {
  // The body is read whole for answer(), at most this many bytes (a longer
  // one is answered 413 and ends the connection). None: the body is read and
  // dropped as it arrives, and answer() gets none.
  std::optional<std::size_t> body_limit;
  // Whatever on_head() made of the head; answer() gets it back.
  std::any binding;
  // The sender has proved nothing the head can show (a registration proves
  // itself only in its body; a document route names a token nobody holds):
  // the body grows only in the budget's room for strangers, and so never
  // takes what answers and other bodies need.
  bool stranger = false;
};

using HeadDecision = std::variant<AnswerNow, AnswerAfterBody>;

// A request read whole.
struct ReceivedRequest {
  // Valid until answer() has completed.
  const beast_http::request_header<>& head;
  // Empty unless a body was asked for.
  std::string body;
  // What the body holds in the budget: what has arrived of it. Given back
  // when it goes, or sooner by an answer that no longer needs the body.
  ByteBudget::Reservation body_held;
  std::any binding;
};

class Application {
 public:
  virtual ~Application() = default;

  // `content_length`: the length the head announced, if it did. No I/O.
  virtual HeadDecision on_head(const beast_http::request_header<>& head,
                               std::optional<std::uint64_t> content_length) const = 0;

  virtual boost::asio::awaitable<Response> answer(ReceivedRequest request, const ServerResources& resources) const = 0;
};

}  // namespace bridge::http
