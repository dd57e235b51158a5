// The answer as the server sends it: a status, fields in their order, a body
// (a text, then pieces that may be produced while they are sent) and the
// memory it holds in the budget. The server adds the framing
// (content-length), the date and the connection headers when it sends it.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/http/byte_budget.h"

namespace bridge::http {

namespace beast_http = boost::beast::http;

// Bytes of a body that the server asks for a piece at a time while it sends
// them, so that a large body is never whole in memory. The server knows
// nothing of what they are: a file's bytes, a text escaped for JSON.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // How many bytes it gives in all, announced before the first is sent.
  virtual std::uint64_t length() const = 0;
  // Its next bytes, valid until the next call; empty once all were given.
  // None when it cannot give what it announced (its file changed, say): the
  // answer must then be cut short, never completed with other bytes. A
  // source checks what it must before it gives its last bytes.
  virtual std::optional<std::string_view> next() = 0;
  // What its pieces would hold more in memory if they grew; 0 when they
  // are as large as they get. A source whose pieces start small is grown
  // only while its peer takes them at once (and the budget has the room),
  // so that a peer that reads slowly or not at all holds little.
  virtual std::size_t growth() const { return 0; }
  // Grows its pieces by growth(); the bytes last given are then no longer
  // valid.
  virtual void grow() {}
};

// A piece of a body after body(): a text, or a source.
using BodyPiece = std::variant<std::string, std::unique_ptr<BodySource>>;

// A complete answer.
struct Response : beast_http::response<beast_http::string_body> {
  // What follows body(), in this order.
  std::vector<BodyPiece> pieces;
  // The memory the answer holds while it is sent; given back with it.
  ByteBudget::Reservation held;

  // The length of the body as sent.
  std::uint64_t body_length() const;
};

// A status with an empty body and no headers of the bridge's own.
Response empty_response(beast_http::status status);

// A rejection of a request the handler never saw: plain text, no headers of
// the bridge's own.
Response plain_text_response(beast_http::status status, std::string text);

// The 413 of a body longer than its limit, announced or found while it is
// read.
Response body_too_large_response();

}  // namespace bridge::http
