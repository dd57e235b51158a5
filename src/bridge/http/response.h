// The answers of the bridge's HTTP server as values: the JSON form shared by
// every handler, the bare status answers of the route table, the plain-text
// rejections of malformed requests, and file answers.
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

#include "bridge/assets.h"
#include "bridge/http/byte_budget.h"
#include "json/record.h"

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
};

// A piece of a body after body(): a text, or a source.
using BodyPiece = std::variant<std::string, std::unique_ptr<BodySource>>;

// A complete answer. The server adds the framing (content-length), the date
// and the connection headers when it sends it.
struct Response : beast_http::response<beast_http::string_body> {
  // What follows body(), in this order.
  std::vector<BodyPiece> pieces;
  // The memory the answer holds while it is sent; given back with it.
  ByteBudget::Reservation held;

  // The length of the body as sent.
  std::uint64_t body_length() const;
};

// The body of every error a handler answers itself: fixed texts only, never a
// detail of the failure.
struct ErrorResponse {
  std::string error;
  std::string message;
};

// The content-security-policy of the app page and the link-unavailable page.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data: https: http:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

// A status with content-type, then cache-control when given, then the
// referrer-policy and x-content-type-options every answer with a body of
// the bridge's own carries; in this order, which callers rely on.
Response typed_response(beast_http::status status, std::string_view content_type,
                        std::optional<std::string_view> cache_control = std::nullopt);

// `body` (already compact JSON) with content-type, referrer-policy and
// x-content-type-options, in this order.
Response json_text_response(beast_http::status status, std::string body);

template <class T>
Response json_response(beast_http::status status, const T& record) {
  return json_text_response(status, json::to_compact(record));
}

Response error_response(beast_http::status status, std::string_view error, std::string_view message);

// A status with an empty body and no headers of the bridge's own.
Response empty_response(beast_http::status status);

// A rejection of a request the handler never saw: plain text, no headers of
// the bridge's own.
Response plain_text_response(beast_http::status status, std::string text);

// 200 with a file: content type, cache policy, referrer-policy, nosniff and,
// when given, content-security-policy.
Response asset_response(BridgeAsset asset, std::optional<std::string_view> security_policy, bool no_cache);

}  // namespace bridge::http

template <>
struct json::RecordTraits<bridge::http::ErrorResponse> {
  using R = bridge::http::ErrorResponse;
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields = std::make_tuple(json::required("error", &R::error),
                                                 json::required("message", &R::message));
};
