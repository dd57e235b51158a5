// Text helpers for paths and bytes that may not be valid UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

bool is_valid_utf8(std::string_view bytes);

// Checks UTF-8 that arrives in pieces, as a file read a piece at a time: a
// character may be split between two pieces. Fed any split of a text, it
// judges the text exactly as is_valid_utf8 judges it whole.
class Utf8Checker {
 public:
  // Takes the next bytes; false as soon as the bytes so far cannot be UTF-8.
  bool feed(std::string_view bytes);
  // Whether everything fed is UTF-8 and ends with a whole character.
  bool finish() const { return valid_ && carried_ == 0; }

 private:
  bool valid_ = true;
  // The beginning of a character cut off at the end of the last piece.
  char carry_[4] = {};
  std::size_t carried_ = 0;
};
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Lowercases the ASCII letters in place; every other byte stays as it is.
void ascii_lowercase(std::string& text);
// Unicode white space (the White_Space property: ASCII white space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Only well-formed UTF-8 sequences count; anything else is not white space.
// The length of the white-space character starting at `at`, or 0.
std::size_t whitespace_length_at(std::string_view text, std::size_t at);
std::string_view trim_whitespace(std::string_view text);
// Only spaces and tabs off both ends: HTTP's optional white space around
// header values and their parts. Unlike trim_whitespace it keeps line breaks
// and non-ASCII white space, which HTTP does not count as padding.
std::string_view trim_spaces_and_tabs(std::string_view text);
// Empty, or nothing but white space.
bool is_blank(std::string_view text);

// A decimal port, 0 to 65535, with an optional leading "+" (as URL parsers
// take one); nothing else, not even white space, around the digits.
std::optional<std::uint16_t> parse_port(std::string_view text);

// & < > " and ' as character references, for text inside markup. The two
// differ only in the apostrophe: a page gets &#39;, which every HTML parser
// knows, and XML (the launchd property list) gets &apos;, the form an
// installed list is compared against byte for byte.
std::string escape_html(std::string_view text);
std::string escape_xml(std::string_view text);

// A path as text for people: its bytes, lossily decoded.
inline std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace common
