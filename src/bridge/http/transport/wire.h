// The bytes of a response head as the server writes them, and the date it
// carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/http/message.h"

namespace bridge::http {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for the date header.
std::string http_date(std::chrono::system_clock::time_point when);

// The date of the current second, made once per second and thread rather
// than once per answer.
std::string_view current_http_date();

// The bytes of a response head as the server sends it: the status line, the
// response's own fields in their order, then content-length, date and, when
// the connection's persistence needs saying, the connection field.
std::string serialize_head(const Response& response, unsigned version, std::size_t content_length,
                           std::string_view date, bool keep_alive);

}  // namespace bridge::http
