/*
 * Builds the bytes of a response head and its date header. http_date formats a time point in UTC
 * as an IMF-fixdate, and current_http_date caches that text per thread for the current second.
 * serialize_head writes the status line, then the response's own fields in order, then
 * content-length, date and, when needed, a connection field.
 */
#include "bridge/http/transport/wire.h"

#include <time.h>

#include <cstdio>
#include <ctime>

namespace bridge::http {

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  // The modulo keeps both table indices in range whatever the parts hold; a four-digit year gives
  // 29 characters, well inside the 40.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7], parts.tm_mday,
                kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string_view current_http_date() {
  // -1 matches no current second, so the first call on each thread always formats.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_text = http_date(now);
    cached_second = second;
  }
  // The view stays valid until a later call on this thread, in another second, reassigns
  // cached_text.
  return cached_text;
}

std::string serialize_head(const Response& response, unsigned version, std::size_t content_length,
                           std::string_view date, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[8];
  const int code_length = std::snprintf(code, sizeof code, "%u", response.result_int());
  head.append(code, static_cast<std::size_t>(code_length));
  head += ' ';
  head += response.reason();
  head += "\r\n";
  for (const auto& field : response) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "content-length: ";
  head += std::to_string(content_length);
  head += "\r\ndate: ";
  head += date;
  head += "\r\n";
  // HTTP/1.1 persists unless told otherwise, HTTP/1.0 only when told.
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  // Any version other than 10 is written as HTTP/1.1, which persists by default, so only a close
  // needs saying.
  if (version != 10 && !keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace bridge::http
