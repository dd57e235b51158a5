#include "common/text.h"

#include <cstdint>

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

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, maximal = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, &maximal);
    if (n == 0) return false;
    i += n;
  }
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

}  // namespace common
