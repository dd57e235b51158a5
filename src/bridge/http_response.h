// The answers of the bridge's HTTP server as values: the JSON form shared by
// every handler, the bare status answers of the route table, the plain-text
// rejections of malformed requests, and file answers.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/assets.h"
#include "json/record.h"

namespace bridge::http {

namespace beast_http = boost::beast::http;

// A text that the server writes JSON-escaped into the body, at byte `at`,
// while it sends the answer, a piece at a time: a large document goes out
// without a second copy of it, escaped, being made first.
struct EscapedInsert {
  std::size_t at = 0;
  std::string text;         // valid UTF-8
  std::size_t length = 0;   // its escaped length (json::escaped_length)
};

// A complete answer. The server adds the framing (content-length), the date
// and the connection headers when it sends it.
struct Response : beast_http::response<beast_http::string_body> {
  std::optional<EscapedInsert> insert;

  // The length of the body as sent.
  std::size_t body_length() const { return body().size() + (insert ? insert->length : 0); }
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
