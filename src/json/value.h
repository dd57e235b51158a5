// A JSON value tree that keeps what the records of this system need to be
// strict about: object members in their order with duplicates kept, numbers
// as their source text (so 128-bit integers survive), and where each value
// ended in the source, so that errors can name a line and column.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_scan.h"

namespace json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // The string's content for String; the number's source text for Number.
  std::string text;
  std::vector<Value> items;
  // Object members in their order, duplicates kept.
  std::vector<Member> members;
  // Byte offset just past the value in the parsed text (0 for built values).
  std::size_t end = 0;
  // For object members: byte offsets just past each key, same order as members.
  std::vector<std::size_t> key_ends;

  static Value null();
  static Value of_bool(bool b);
  static Value of_string(std::string s);
  // `digits` must be a JSON number's text.
  static Value of_number_text(std::string digits);
  static Value array();
  static Value object();
  // Appends a member (object) without checking for duplicates.
  Value& add(std::string key, Value value);
  // The first member with this key, or null when there is none.
  const Value* find(std::string_view key) const;
};

// One member of an object. A struct of its own rather than a std::pair,
// because a vector of pairs holding the still incomplete Value is more than
// some standard libraries allow (clang refuses it with libstdc++); it keeps
// the pair's names so that it reads like one.
struct Member {
  std::string first;
  Value second;
};

// Defined here, where Member is complete: each of them makes a Value, and so
// its vector of members.
inline Value Value::null() { return Value{}; }
inline Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
inline Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
inline Value Value::of_number_text(std::string digits) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(digits);
  return v;
}
inline Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}
inline Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}
inline Value& Value::add(std::string key, Value value) {
  members.push_back(Member{std::move(key), std::move(value)});
  key_ends.push_back(0);
  return *this;
}

// Why a text could not be read. Syntax and Eof come from the text itself
// (Eof when it ended early); Data when well-formed JSON does not fit the
// record being read.
enum class ErrorClass { Syntax, Eof, Data };

struct Error {
  ErrorClass error_class = ErrorClass::Syntax;
  // The full message, ending in " at line L column C".
  std::string message;
  // For Data errors: where in the record it happened ("." for the root,
  // else keys and indexes such as "owner.ownerKind" or "entries[2].path").
  std::string path = ".";

  bool ended_early() const { return error_class == ErrorClass::Eof; }
};

// Line and column (both counted from 1; column 0 before the first byte of a
// line) of a byte offset in `text`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);
std::string position_suffix(std::string_view text, std::size_t offset);

// Parses exactly one JSON value; only white space may follow it.
std::expected<Value, Error> parse(std::string_view text);

// Where written JSON goes: the text so far and the indentation (0: compact).
struct Writer {
  std::string& out;
  int indent = 0;
  // A line break and the indentation of `depth` (nothing when compact).
  void newline(int depth) const {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  }
  const char* key_separator() const { return indent == 0 ? ":" : ": "; }
  // A field of a record (by address) whose value is left out and written as
  // "", and where its value would go: just inside the quotation marks.
  const void* deferred = nullptr;
  std::size_t* deferred_at = nullptr;
};

void append_value(const Value& value, const Writer& writer, int depth);
void append_quoted(std::string& out, std::string_view text);
// The same for text already known to be valid UTF-8: it is not checked again.
void append_quoted_utf8(std::string& out, std::string_view valid_utf8);

// For writing a long string a piece at a time: the length of the escaped
// form of `valid_utf8` (without the quotation marks), and a piece of it
// written into `out`, as much as `room` takes. `out` needs room +
// kEscapeSlack bytes: the bytes past what is answered as written are scratch.
inline constexpr std::size_t kEscapeSlack = common::byte_scan::kEscapeSlack;
std::size_t escaped_length(std::string_view valid_utf8);
struct EscapedPiece {
  std::size_t read = 0;     // bytes of the text written
  std::size_t written = 0;  // bytes their escaped form took
};
EscapedPiece escape_into(std::string_view valid_utf8, char* out, std::size_t room);
// `valid_utf8` as a JSON string, quotation marks and all, written at `out`,
// which needs room for 6 bytes a byte of it, 2 more and kEscapeSlack: for
// texts written straight into a buffer made big enough for them. Answers
// where the string ended.
char* quote_into(std::string_view valid_utf8, char* out);

// Compact form: no white space at all.
std::string write_compact(const Value& value);
// A string as a JSON string literal: only the quotation mark, the reverse
// solidus and control characters are escaped; invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text);

}  // namespace json
