#include "bridge/http/response.h"

#include <utility>

namespace bridge::http {

namespace {

Response with_status(beast_http::status status) {
  Response response;
  response.result(status);
  return response;
}

}  // namespace

std::uint64_t Response::body_length() const {
  std::uint64_t length = body().size();
  for (const BodyPiece& piece : pieces) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      length += text->size();
    } else if (const auto& source = std::get<std::unique_ptr<BodySource>>(piece)) {
      length += source->length();
    }
  }
  return length;
}

Response json_text_response(beast_http::status status, std::string body) {
  Response response = with_status(status);
  response.set("content-type", "application/json");
  response.set("referrer-policy", "no-referrer");
  response.set("x-content-type-options", "nosniff");
  response.body() = std::move(body);
  return response;
}

Response error_response(beast_http::status status, std::string_view error, std::string_view message) {
  return json_response(status, ErrorResponse{std::string(error), std::string(message)});
}

Response empty_response(beast_http::status status) { return with_status(status); }

Response plain_text_response(beast_http::status status, std::string text) {
  Response response = with_status(status);
  response.set("content-type", "text/plain; charset=utf-8");
  response.body() = std::move(text);
  return response;
}

Response asset_response(BridgeAsset asset, std::optional<std::string_view> security_policy, bool no_cache) {
  Response response = with_status(beast_http::status::ok);
  response.set("content-type", asset.content_type);
  response.set("cache-control", no_cache ? "no-cache, must-revalidate" : "public, max-age=31536000, immutable");
  response.set("referrer-policy", "no-referrer");
  response.set("x-content-type-options", "nosniff");
  if (security_policy) response.set("content-security-policy", *security_policy);
  response.body() = std::move(asset.bytes);
  return response;
}

}  // namespace bridge::http
