/*
 * Helpers behind the record codecs: decimal text for 128-bit numbers, checks and parsing for the
 * integer text of JSON numbers, and the serde-style failure messages. invalid_type and
 * expected_variants build a Failure's message, and data_error turns it into the final Error with
 * its position and path.
 */
#include "json/record.h"

namespace json {

std::string u128_to_string(u128 value) {
  // 128-bit division is slow; time stamps and sizes fit in 64 bits.
  if (value <= static_cast<u128>(UINT64_MAX)) return std::to_string(static_cast<std::uint64_t>(value));
  std::string out;
  // Digits come out least significant first, so the result is the reversed string.
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {out.rbegin(), out.rend()};
}

bool is_integer_text(std::string_view text) {
  // A lone "-" is rejected, and so is "1.5" or "1e3"; "-0" still counts as integer text.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<u128> parse_unsigned(std::string_view digits) {
  if (digits.empty() || digits.front() == '-') return std::nullopt;
  u128 value = 0;
  const u128 max = ~u128{0};
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // value*10+d fits exactly when value <= (max-d)/10, so a text above 2^128-1 gives nullopt
    // instead of wrapping.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string describe_unexpected(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case Kind::Number:
      // The wording follows the number's own text: "5" is an integer, "5.0" floating point.
      return (is_integer_text(value.text) ? "integer `" : "floating point `") + value.text + "`";
    case Kind::String:
      return "string " + quote(value.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Failure invalid_type(const Value& value, std::string_view expected) {
  // The failure is placed at the end offset of the offending value, with an empty path meaning the
  // value itself.
  return Failure{"invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected), value.end, ""};
}

std::string expected_variants(const std::vector<std::string_view>& names) {
  auto ticked = [](std::string_view n) {
    std::string t;
    t.reserve(n.size() + 2);
    t.push_back('`');
    t.append(n);
    t.push_back('`');
    return t;
  };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

Error data_error(std::string_view text, Failure failure) {
  Error e;
  e.error_class = ErrorClass::Data;
  e.message = failure.message + position_suffix(text, failure.offset);
  // An empty path means the top value failed, which is reported as ".".
  e.path = failure.path.empty() ? "." : failure.path;
  return e;
}

}  // namespace json
