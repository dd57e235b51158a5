// Text helpers for paths and bytes that may not be valid UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

bool is_valid_utf8(std::string_view bytes);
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
// Empty, or nothing but white space.
bool is_blank(std::string_view text);

// A path as text for people: its bytes, lossily decoded.
inline std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace common
