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
// A path as text for people: its bytes, lossily decoded.
inline std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace common
