/*
 * Builds the server's answers: the length a response's body will have once sent, and the
 * bare-status and plain-text answers that handlers and rejections start from.
 */
#include "bridge/http/message.h"

#include <utility>

namespace bridge::http {

// The length is body() plus each piece in turn: a text adds its size, a source its announced
// length, and an empty source pointer adds nothing. A body "ab" with pieces "cde" and a 10-byte
// source gives 15.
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

Response empty_response(beast_http::status status) {
  Response response;
  response.result(status);
  return response;
}

Response plain_text_response(beast_http::status status, std::string text) {
  Response response = empty_response(status);
  response.set("content-type", "text/plain; charset=utf-8");
  response.body() = std::move(text);
  return response;
}

// Used both when the announced length exceeds the limit and when reading finds it too long.
Response body_too_large_response() {
  return plain_text_response(beast_http::status::payload_too_large,
                             "Failed to buffer the request body: length limit exceeded");
}

}  // namespace bridge::http
