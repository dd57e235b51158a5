/*
 * Builds the bridge's typed answers on top of empty_response. The JSON, error and file answers all
 * start from typed_response, so each carries content-type, then an optional cache-control, then
 * referrer-policy and nosniff in the same order, with any further header added after these.
 */
#include "bridge/http/response.h"

#include <utility>

namespace bridge::http {

Response typed_response(beast_http::status status, std::string_view content_type,
                        std::optional<std::string_view> cache_control) {
  Response response = empty_response(status);
  response.set("content-type", content_type);
  if (cache_control) response.set("cache-control", *cache_control);
  response.set("referrer-policy", "no-referrer");
  response.set("x-content-type-options", "nosniff");
  return response;
}

Response json_text_response(beast_http::status status, std::string body) {
  Response response = typed_response(status, "application/json");
  response.body() = std::move(body);
  return response;
}

// The pair is serialized compactly through json_response, so error bodies share the JSON answer's
// headers.
Response error_response(beast_http::status status, std::string_view error, std::string_view message) {
  return json_response(status, ErrorResponse{std::string(error), std::string(message)});
}

Response asset_response(BridgeAsset asset, std::optional<std::string_view> security_policy, bool no_cache) {
  // no_cache makes clients revalidate on each use; otherwise the file may be cached for a year
  // unchanged.
  Response response = typed_response(beast_http::status::ok, asset.content_type,
                                     no_cache ? "no-cache, must-revalidate" : "public, max-age=31536000, immutable");
  // Set after the fixed headers, so it comes last in the field order.
  if (security_policy) response.set("content-security-policy", *security_policy);
  response.body() = std::move(asset.bytes);
  return response;
}

}  // namespace bridge::http
