#include "json/value.h"

#include <nlohmann/json.hpp>

#include "common/byte_scan.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <charconv>
#include <iterator>
#include <optional>
#include <system_error>

namespace json {

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  auto [line, column] = line_column(text, offset);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Deep nesting is refused rather than followed, so that a hostile body can
// neither exhaust the stack nor make teardown of the tree recursive enough
// to crash.
constexpr std::size_t kMaxDepth = 128;

// nlohmann's id of the error "number overflow", given for a number beyond
// the range of a double.
constexpr int kNumberOverflow = 406;

// An input iterator over the text that remembers how far the parser has read,
// which is how the SAX events below learn where each value ended.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** high_water = nullptr;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (at > *high_water) *high_water = at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
  bool operator!=(const TrackingIterator& other) const { return at != other.at; }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed JSON number at `at`, or 0 when none starts
// there or it is cut short ("1.", "2e+", "-").
std::size_t number_length_at(std::string_view text, std::size_t at) {
  std::size_t i = at;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !is_digit(text[i])) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !is_digit(text[i])) return 0;
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !is_digit(text[i])) return 0;
    while (i < n && is_digit(text[i])) ++i;
  }
  return i - at;
}

// Whether a well-formed number is beyond the range of a double. The decimal
// exponent of its first significant digit settles all but the numbers near
// the largest double, which are converted to be sure.
bool beyond_double(std::string_view number) {
  constexpr long long kSaturated = 1'000'000'000'000LL;
  std::size_t i = number.front() == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  const std::string_view integer = number.substr(int_start, i - int_start);
  std::string_view fraction;
  if (i < number.size() && number[i] == '.') {
    const std::size_t start = ++i;
    while (i < number.size() && is_digit(number[i])) ++i;
    fraction = number.substr(start, i - start);
  }
  long long exponent = 0;
  if (i < number.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) exponent = std::min(kSaturated, exponent * 10 + (number[i] - '0'));
    if (negative) exponent = -exponent;
  }
  long long lead = 0;
  if (const std::size_t k = integer.find_first_not_of('0'); k != std::string_view::npos) {
    lead = static_cast<long long>(integer.size() - 1 - k);
  } else if (const std::size_t f = fraction.find_first_not_of('0'); f != std::string_view::npos) {
    lead = -static_cast<long long>(f + 1);
  } else {
    return false;  // zero
  }
  const long long magnitude = lead + exponent;
  if (magnitude != 308) return magnitude > 308;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc::result_out_of_range;
}

// nlohmann's parser stops at a number beyond the range of a double ("number
// overflow"), yet the tree keeps numbers as their source text and never needs
// their value. The parser is therefore given a copy in which each such number
// is a zero of the same length ("0.000"), so that every position stays
// exact; the tree takes each number's text from the source. No copy when no
// number needs it.
std::optional<std::string> without_numbers_beyond_double(std::string_view text) {
  std::optional<std::string> copy;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string; an escape takes the character after the backslash.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const std::size_t length = number_length_at(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (beyond_double(text.substr(i, length))) {
      if (!copy) copy.emplace(text);
      // Beyond a double means at least five characters ("1e309").
      copy->replace(i, length, "0." + std::string(length - 2, '0'));
    }
    i += length;
  }
  return copy;
}

// Whether the token the parser choked on began like true, false or null
// (then it is a misspelt word rather than no value at all).
bool starts_like_a_literal(std::string_view what) {
  constexpr std::string_view kLastRead = "last read: '";
  const std::size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return false;
  std::string_view read = what.substr(at + kLastRead.size());
  read = read.substr(0, read.rfind('\''));
  // What was read may reach back over earlier tokens: the word is what
  // follows the last separator.
  const std::size_t separator = read.find_last_of(":,[{ \t\r\n");
  if (separator != std::string_view::npos) read.remove_prefix(separator + 1);
  return !read.empty() && (read[0] == 't' || read[0] == 'f' || read[0] == 'n');
}

class TreeBuilder {
 public:
  using json_t = nlohmann::json;
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  // `text` is the source; `lexed` is what the parser reads, of the same
  // length and with the same line breaks (see without_numbers_beyond_double).
  TreeBuilder(std::string_view text, const char* lexed, const char** high_water)
      : text_(text), lexed_(lexed), high_water_(high_water) {}

  bool null() { return put(Value::null(), offset()); }
  bool boolean(bool b) { return put(Value::of_bool(b), offset()); }
  bool number_integer(number_integer_t) { return number(); }
  bool number_unsigned(number_unsigned_t) { return number(); }
  bool number_float(number_float_t, const string_t&) { return number(); }
  bool string(string_t& s) { return put(Value::of_string(std::move(s)), offset()); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    Value& top = stack_.back();
    top.members.emplace_back(std::move(k), Value{});
    top.key_ends.push_back(offset());
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    overflowed_ = ex.id == kNumberOverflow;
    if (!error_) error_ = classify(ex.what());
    return false;
  }

  // Whether the parse stopped at a number beyond the range of a double.
  bool overflowed() const { return overflowed_; }
  std::optional<Error> take_error() { return std::move(error_); }
  bool complete() const { return root_.has_value(); }
  Value take_root() { return std::move(*root_); }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*high_water_ - lexed_); }
  // The lexer reads one character past a number to find its end.
  std::size_t number_end() const {
    std::size_t end = offset();
    if (end > 0 && !is_number_char(text_[end - 1])) --end;
    return end;
  }
  // A number keeps its source text ("-0" stays "-0", "1E400" stays itself):
  // a number is preceded by white space or punctuation in any text that parses.
  bool number() {
    const std::size_t end = number_end();
    std::size_t start = end;
    while (start > 0 && is_number_char(text_[start - 1])) --start;
    return put(Value::of_number_text(std::string(text_.substr(start, end - start))), end);
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = Error{ErrorClass::Syntax, "recursion limit exceeded" + position_suffix(text_, offset()), "."};
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done), offset());
  }
  bool put(Value v, std::size_t end) {
    v.end = end;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.back().second = std::move(v);
    }
    return true;
  }

  // Whether the text stops right after a colon or a comma, where the next
  // thing due is a value (a member after a comma starts with its key, which
  // is a value too).
  bool ends_awaiting_value() const {
    const std::size_t last = text_.find_last_not_of(" \t\n\r");
    return last != std::string_view::npos && (text_[last] == ':' || text_[last] == ',');
  }

  Error classify(std::string_view what) const {
    const std::size_t at = offset();
    // The text ended before the value did. The parser says so itself: an
    // error on the last character (a stray "}" after a comma) is not one,
    // and neither is a NUL byte, which the parser takes for the end.
    const bool stopped_at_nul = at > 0 && at <= text_.size() && text_[at - 1] == '\0';
    const bool at_end = (what.find("unexpected end of input") != std::string_view::npos && !stopped_at_nul) ||
                        (what.find("missing closing quote") != std::string_view::npos && at >= text_.size());
    if (!root_ && at_end) {
      std::string m;
      if (what.find("missing closing quote") != std::string_view::npos) {
        m = "EOF while parsing a string";
      } else if (ends_awaiting_value()) {
        m = "EOF while parsing a value";
      } else if (!stack_.empty() && stack_.back().kind == Kind::Object) {
        m = "EOF while parsing an object";
      } else if (!stack_.empty()) {
        m = "EOF while parsing a list";
      } else {
        m = "EOF while parsing a value";
      }
      return Error{ErrorClass::Eof, m + position_suffix(text_, at), "."};
    }
    std::string m;
    if (root_) {
      m = "trailing characters";
    } else if (what.find("invalid string") != std::string_view::npos) {
      if (what.find("control character") != std::string_view::npos) {
        m = "control character (\\u0000-\\u001F) found while parsing a string";
      } else if (what.find("backslash") != std::string_view::npos || what.find("\\u") != std::string_view::npos) {
        m = "invalid escape";
      } else {
        m = "invalid unicode code point";
      }
    } else if (what.find("invalid literal") != std::string_view::npos && starts_like_a_literal(what)) {
      m = "expected ident";
    } else if (what.find("invalid number") != std::string_view::npos) {
      m = "invalid number";
    } else if (what.find("parsing object key") != std::string_view::npos) {
      m = "key must be a string";
    } else if (what.find("parsing object separator") != std::string_view::npos) {
      m = "expected `:`";
    } else if (what.find("parsing object") != std::string_view::npos) {
      m = "expected `,` or `}`";
    } else if (what.find("parsing array") != std::string_view::npos) {
      m = "expected `,` or `]`";
    } else {
      m = "expected value";
    }
    return Error{ErrorClass::Syntax, m + position_suffix(text_, at), "."};
  }

  std::string_view text_;
  const char* lexed_;
  const char** high_water_;
  std::vector<Value> stack_;
  std::optional<Value> root_;
  std::optional<Error> error_;
  bool overflowed_ = false;
};

// One pass of the parser over `lexed`, a text of the same length as `text`.
struct ParseRun {
  bool ok = false;
  bool overflowed = false;
  std::optional<Error> error;
  std::optional<Value> root;
};

ParseRun parse_run(std::string_view text, std::string_view lexed) {
  const char* high_water = lexed.data();
  TrackingIterator first{lexed.data(), &high_water};
  TrackingIterator last{lexed.data() + lexed.size(), &high_water};
  TreeBuilder builder(text, lexed.data(), &high_water);
  ParseRun run;
  run.ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  run.overflowed = builder.overflowed();
  run.error = builder.take_error();
  if (builder.complete()) run.root = builder.take_root();
  return run;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  // A byte-order mark is no JSON value (the parser would skip it).
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
    return std::unexpected(Error{ErrorClass::Syntax, "expected value" + position_suffix(text, 1), "."});
  }
  ParseRun run = parse_run(text, text);
  // Numbers beyond a double are rare, so the text is only rewritten for them
  // once the parser has met one.
  if (run.overflowed) {
    if (const std::optional<std::string> copy = without_numbers_beyond_double(text)) run = parse_run(text, *copy);
  }
  if (run.error) return std::unexpected(std::move(*run.error));
  if (!run.ok || !run.root) {
    return std::unexpected(Error{ErrorClass::Syntax, "expected value" + position_suffix(text, 0), "."});
  }
  Value root = std::move(*run.root);
  // The parser takes a NUL byte for the end of the text, so it has not seen
  // what follows one.
  std::size_t rest = root.end;
  while (rest < text.size() && is_json_whitespace(text[rest])) ++rest;
  if (rest < text.size()) {
    return std::unexpected(Error{ErrorClass::Syntax, "trailing characters" + position_suffix(text, rest + 1), "."});
  }
  return root;
}

void append_value(const Value& v, const Writer& w, int depth) {
  std::string& out = w.out;
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::Number:
      out += v.text;
      return;
    case Kind::String:
      append_quoted(out, v.text);
      return;
    case Kind::Array: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        w.newline(depth + 1);
        append_value(v.items[i], w, depth + 1);
      }
      w.newline(depth);
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        w.newline(depth + 1);
        append_quoted(out, v.members[i].first);
        out += w.key_separator();
        append_value(v.members[i].second, w, depth + 1);
      }
      w.newline(depth);
      out.push_back('}');
      return;
    }
  }
}

namespace {

constexpr std::size_t kRoomAfterLongText = 256;

// The second character of the two-character escapes; 0 for the bytes that
// are written as \u00XX (the other control characters) or not escaped.
constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

// Writes the escape of one byte that needs one; answers where it ended.
inline char* write_escape(char* out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (const char second = kShortEscapes[byte]) {
    out[0] = '\\';
    out[1] = second;
    return out + 2;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
  std::memcpy(out, escape, sizeof escape);
  return out + sizeof escape;
}

}  // namespace

std::size_t escaped_length(std::string_view valid_utf8) {
  return valid_utf8.size() + common::byte_scan::json_escape_growth(valid_utf8);
}


EscapedPiece escape_into(std::string_view valid_utf8, char* out, std::size_t room) {
  const auto copied = common::byte_scan::copy_escaping_json(valid_utf8, out, room,
                                                            [](char* to, char c) { return write_escape(to, c); });
  return EscapedPiece{copied.read, copied.written};
}

char* quote_into(std::string_view text, char* out) {
  *out++ = '"';
  // Most texts need no escape at all: they are copied as they stand.
  if (common::byte_scan::find_json_special(text, 0) == text.size()) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  } else {
    out += escape_into(text, out, escaped_length(text)).written;
  }
  *out++ = '"';
  return out;
}

void append_quoted_utf8(std::string& out, std::string_view text) {
  // Most texts (tokens, paths, names) need no escape at all. The others are
  // measured in one pass, so that they are written once, straight into room
  // made for them (with the escaping copy's scratch).
  const std::size_t first_escape = common::byte_scan::find_json_special(text, 0);
  const bool plain = first_escape == text.size();
  const std::size_t length = plain ? text.size() : first_escape + escaped_length(text.substr(first_escape));
  const std::size_t start = out.size();
  const std::size_t needed = start + length + 2;
  const std::size_t scratch = plain ? 0 : kEscapeSlack;
  // A long text is mostly followed by a few short fields: room for them
  // too, so the whole is not moved again for its last bytes.
  if (needed + scratch > out.capacity()) out.reserve(needed + scratch + kRoomAfterLongText);
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out.resize_and_overwrite(needed + scratch, [&](char* data, std::size_t) {
    data[start] = '"';
    escape_into(text, data + start + 1, length);
    data[start + 1 + length] = '"';
    return needed;
  });
}

void append_quoted(std::string& out, std::string_view text) {
  if (common::is_valid_utf8(text)) {
    append_quoted_utf8(out, text);
  } else {
    append_quoted_utf8(out, common::lossy_utf8(text));
  }
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string write_compact(const Value& value) {
  std::string out;
  append_value(value, Writer{out, 0}, 0);
  return out;
}

}  // namespace json
