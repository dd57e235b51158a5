// What the server asks of the application behind it. The server reads
// requests and sends answers; what a request means, and its answer, is the
// application's. For every complete request head the server asks
// Application::on_head() to answer at once, or to bind the request: the
// BoundRequest it returns holds what was made of the head, and once the
// body has been read whole (at most so many bytes of it) or read and
// dropped, the server asks it for the answer, so that nothing is worked out
// twice.
//
// Everything in between (the budget for the body, its time limit, "100
// Continue", a body too long, a peer that goes away) is the server's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/http/byte_budget.h"
#include "bridge/http/message.h"
#include "bridge/http/resources.h"

namespace bridge::http {

// A request read whole.
struct ReceivedRequest {
  // Valid until the answer has completed.
  const beast_http::request_header<>& head;
  // Empty unless a body was asked for.
  std::string body;
  // What the body holds in the budget: what has arrived of it. Given back
  // when it goes, or sooner by an answer that no longer needs the body.
  ByteBudget::Reservation body_reservation;
};

// A request head as the application bound it, waiting for its body. The
// server keeps it until the answer it gave has completed.
class BoundRequest {
 public:
  virtual ~BoundRequest() = default;

  // The answer to the whole request; asked once.
  virtual boost::asio::awaitable<Response> answer(ReceivedRequest request, const ServerResources& resources) = 0;
};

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
  // What on_head() made of the head; never null.
  std::unique_ptr<BoundRequest> request;
  // The sender has proved nothing the head can show (a registration proves
  // itself only in its body; a document route names a token nobody holds):
  // the body grows only in the budget's room for strangers, and so never
  // takes what answers and other bodies need.
  bool stranger = false;
};

using HeadDecision = std::variant<AnswerNow, AnswerAfterBody>;

class Application {
 public:
  virtual ~Application() = default;

  // `content_length`: the length the head announced, if it did. No I/O.
  virtual HeadDecision on_head(const beast_http::request_header<>& head,
                               std::optional<std::uint64_t> content_length) const = 0;
};

}  // namespace bridge::http
