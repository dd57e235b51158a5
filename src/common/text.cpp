#include "common/text.h"

#include <algorithm>
#include <cstdint>

#include "common/byte_scan.h"

namespace common {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes
// there do not start one. Follows the well-formed table of Unicode 3.9: no
// overlong forms, no surrogates, nothing above U+10FFFF. For an invalid
// sequence, `*maximal` is set to the length of its maximal valid prefix, so
// that each such prefix becomes exactly one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* maximal) {
  const auto byte = [&](std::size_t k) -> int { return k < s.size() ? static_cast<std::uint8_t>(s[k]) : -1; };
  const int b0 = byte(i);
  *maximal = 1;
  if (b0 < 0x80) return 1;
  int lo = 0x80, hi = 0xBF, need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    const int b = byte(i + static_cast<std::size_t>(k));
    const int l = k == 1 ? lo : 0x80;
    const int h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *maximal = static_cast<std::size_t>(k);
      return 0;
    }
  }
  return static_cast<std::size_t>(need) + 1;
}

bool is_whitespace_code_point(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `at`.
std::uint32_t decode(std::string_view s, std::size_t at, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + k])); };
  if (length == 1) return b(0);
  std::uint32_t c = b(0) & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (b(k) & 0x3F);
  return c;
}

}  // namespace

std::size_t whitespace_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  std::size_t maximal = 0;
  const std::size_t length = sequence_length(text, at, &maximal);
  if (length == 0 || !is_whitespace_code_point(decode(text, at, length))) return 0;
  return length;
}

std::string_view trim_whitespace(std::string_view text) {
  while (const std::size_t length = whitespace_length_at(text, 0)) text.remove_prefix(length);
  while (!text.empty()) {
    // The last character starts at most three bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = whitespace_length_at(text, start);
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  const auto padding = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && padding(text.front())) text.remove_prefix(1);
  while (!text.empty() && padding(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = whitespace_length_at(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, maximal = 0;
  while ((i = byte_scan::skip_ascii(bytes, i)) < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, &maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The length of the character that `lead` begins, when it may begin one of
// two bytes or more; 1 for ASCII and for bytes no character begins with.
std::size_t announced_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

bool Utf8Checker::feed(std::string_view bytes) {
  if (!valid_) return false;
  if (carried_ > 0) {
    const std::size_t length = announced_length(static_cast<unsigned char>(carry_[0]));
    const std::size_t take = std::min(length - carried_, bytes.size());
    std::copy_n(bytes.data(), take, carry_ + carried_);
    carried_ += take;
    bytes.remove_prefix(take);
    // Still cut short: judged once the rest arrives (or finish() refuses it).
    if (carried_ < length) return true;
    std::size_t maximal = 0;
    if (sequence_length(std::string_view(carry_, length), 0, &maximal) != length) return valid_ = false;
    carried_ = 0;
  }
  // The last character begins at most three bytes before the end; when it
  // does not end there, it waits for the next piece.
  std::size_t whole = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    if (announced_length(byte) > back) whole = bytes.size() - back;
    break;
  }
  if (!is_valid_utf8(bytes.substr(0, whole))) return valid_ = false;
  carried_ = bytes.size() - whole;
  std::copy_n(bytes.data() + whole, carried_, carry_);
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, &maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void ascii_lowercase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

std::string escape_markup(std::string_view text, std::string_view apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string escape_html(std::string_view text) { return escape_markup(text, "&#39;"); }
std::string escape_xml(std::string_view text) { return escape_markup(text, "&apos;"); }

}  // namespace common
