// The answers of the bridge's handlers as values: the JSON form shared by
// every handler, and file answers. The answer type itself, with the bare
// status answers and the plain-text rejections, is the server's
// (bridge/http/message.h).
#pragma once

#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/http/assets.h"
#include "bridge/http/message.h"
#include "json/record.h"

namespace bridge::http {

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
