// The record layer: every persisted file and every HTTP body of this system is
// a record whose fields are declared once, and read and written from that
// declaration by the same rules:
//  - a record is an object, or an array of its values in declaration order;
//  - unknown keys are skipped whatever their value; a known key given twice is
//    "duplicate field `k`"; the first missing required key is
//    "missing field `k`"; optional keys take their default;
//  - numbers must fit their field exactly (no sign, fraction or exponent);
//  - an enumeration is one of its names, or an object holding one name as its
//    only key with null as its value;
//  - only white space may follow the value;
//  - every error ends in " at line L column C".
//
// A record type declares itself with a specialisation of RecordTraits:
//
//   template <> struct json::RecordTraits<Owner> {
//     static constexpr std::string_view name = "Owner";
//     static constexpr auto fields = std::make_tuple(
//         json::required("ownerKind", &Owner::owner_kind),
//         json::defaulted("label", &Owner::label));
//   };
//
// and an enumeration with EnumTraits (names in value order).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.h"

namespace json {

using u128 = unsigned __int128;

std::string u128_to_string(u128 value);

template <class T>
struct RecordTraits;  // specialise: name, fields

template <class E>
struct EnumTraits;  // specialise: name, names (array of pair<E, string_view>)

// A failure while turning a value into a field, before the position is known.
struct Failure {
  std::string message;
  std::size_t offset = 0;
  std::string path;  // relative path inside the failing value ("" for itself)
};

template <class T>
using Decoded = std::expected<T, Failure>;

// ---- descriptions used in serde-style messages ----------------------------

// "string \"abc\"", "integer `5`", "map", ... : what a value is.
std::string describe_unexpected(const Value& value);
Failure invalid_type(const Value& value, std::string_view expected);
std::string expected_variants(const std::vector<std::string_view>& names);

// Integer texts of JSON numbers: digits only, with an optional minus sign.
bool is_integer_text(std::string_view text);
std::optional<u128> parse_unsigned(std::string_view digits);

// ---- codecs ----------------------------------------------------------------

template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static Decoded<bool> decode(const Value& v) {
    if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
  }
  static Value encode(bool b) { return Value::of_bool(b); }
  static void append(bool b, const Writer& w, int) { w.out += b ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
  static Decoded<std::string> decode(const Value& v) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
  }
  static Value encode(const std::string& s) { return Value::of_string(s); }
  static void append(const std::string& s, const Writer& w, int) { append_quoted(w.out, s); }
};

// Text that was checked to be valid UTF-8 where it was read: it is written
// without checking it again. It reads like any string.
struct Utf8Text {
  std::string text;
  bool operator==(const Utf8Text&) const = default;
};

template <>
struct Codec<Utf8Text> {
  static Decoded<Utf8Text> decode(const Value& v) {
    auto text = Codec<std::string>::decode(v);
    if (!text) return std::unexpected(std::move(text.error()));
    return Utf8Text{std::move(*text)};
  }
  static Value encode(const Utf8Text& s) { return Value::of_string(s.text); }
  static void append(const Utf8Text& s, const Writer& w, int) { append_quoted_utf8(w.out, s.text); }
};

template <class N>
concept UnsignedField = std::same_as<N, std::uint8_t> || std::same_as<N, std::uint16_t> ||
                        std::same_as<N, std::uint32_t> || std::same_as<N, std::uint64_t> || std::same_as<N, u128>;

template <UnsignedField N>
constexpr std::string_view unsigned_name() {
  if constexpr (std::same_as<N, std::uint8_t>) return "u8";
  if constexpr (std::same_as<N, std::uint16_t>) return "u16";
  if constexpr (std::same_as<N, std::uint32_t>) return "u32";
  if constexpr (std::same_as<N, std::uint64_t>) return "u64";
  return "u128";
}

template <UnsignedField N>
struct Codec<N> {
  static Decoded<N> decode(const Value& v) {
    if (v.kind != Kind::Number || !is_integer_text(v.text)) {
      return std::unexpected(invalid_type(v, unsigned_name<N>()));
    }
    auto parsed = parse_unsigned(v.text);
    if (!parsed || *parsed > static_cast<u128>(static_cast<N>(~N{0}))) {
      return std::unexpected(Failure{"invalid value: integer `" + v.text + "`, expected " +
                                         std::string(unsigned_name<N>()),
                                     v.end, ""});
    }
    return static_cast<N>(*parsed);
  }
  static void append(N n, const Writer& w, int) {
    if constexpr (std::same_as<N, u128>) {
      w.out += u128_to_string(n);
    } else {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(n)).ptr;
      w.out.append(digits, end);
    }
  }
  static Value encode(N n) {
    if constexpr (std::same_as<N, u128>) {
      return Value::of_number_text(u128_to_string(n));
    } else {
      return Value::of_number_text(std::to_string(static_cast<std::uint64_t>(n)));
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Value& v) {
    if (v.kind == Kind::Null) return std::optional<T>{};
    auto inner = Codec<T>::decode(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>{std::move(*inner)};
  }
  static Value encode(const std::optional<T>& o) { return o ? Codec<T>::encode(*o) : Value::null(); }
  static void append(const std::optional<T>& o, const Writer& w, int depth);
};

namespace detail {

// The path of a failure at `inner` below the member `key` ("name", "[2]").
inline std::string join_path(std::string_view key, const std::string& inner) {
  std::string p(key);
  if (!inner.empty()) {
    if (inner[0] != '[') p.push_back('.');
    p += inner;
  }
  return p;
}

}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Value& v) {
    if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto item = Codec<T>::decode(v.items[i]);
      if (!item) {
        Failure f = std::move(item.error());
        f.path = detail::join_path("[" + std::to_string(i) + "]", f.path);
        return std::unexpected(std::move(f));
      }
      out.push_back(std::move(*item));
    }
    return out;
  }
  static void append(const std::vector<T>& list, const Writer& w, int depth);
  static Value encode(const std::vector<T>& list) {
    Value v = Value::array();
    v.items.reserve(list.size());
    for (const auto& item : list) v.items.push_back(Codec<T>::encode(item));
    return v;
  }
};

// ---- enumerations ----------------------------------------------------------

template <class E>
concept Enumeration = requires {
  EnumTraits<E>::names;
  EnumTraits<E>::name;
};

template <Enumeration E>
std::string_view enum_name(E value) {
  for (const auto& [e, n] : EnumTraits<E>::names) {
    if (e == value) return n;
  }
  return {};
}

namespace detail {

// The names of E as the doctor report and messages print them: the JSON
// name with its first letter upper-cased ("repairRequired" is
// "RepairRequired"), all of them in one constant text, in the order of
// EnumTraits<E>::names.
template <Enumeration E>
struct DisplayNames {
  static constexpr std::size_t size = [] {
    std::size_t total = 0;
    for (const auto& [e, n] : EnumTraits<E>::names) total += n.size();
    return total;
  }();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    std::size_t at = 0;
    for (const auto& [e, n] : EnumTraits<E>::names) {
      for (std::size_t i = 0; i < n.size(); ++i) {
        const char c = n[i];
        out[at + i] = i == 0 && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      }
      at += n.size();
    }
    return out;
  }();
};

}  // namespace detail

// The name of `value` in the doctor report and in messages: UpperCamelCase,
// where JSON has camelCase. A value with several JSON names (an older
// spelling still read) shows the one it is written with.
template <Enumeration E>
constexpr std::string_view display_name(E value) {
  std::size_t at = 0;
  for (const auto& [e, n] : EnumTraits<E>::names) {
    if (e == value) return std::string_view(detail::DisplayNames<E>::text.data() + at, n.size());
    at += n.size();
  }
  return {};
}

template <Enumeration E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [e, n] : EnumTraits<E>::names) {
    if (n == name) return e;
  }
  return std::nullopt;
}

template <Enumeration E>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> out;
  for (const auto& [e, n] : EnumTraits<E>::names) out.push_back(n);
  return out;
}

template <Enumeration E>
struct Codec<E> {
  static Decoded<E> decode(const Value& v) {
    const Value* tag = &v;
    if (v.kind == Kind::Object) {
      // The tagged form: {"name": null}.
      if (v.members.size() != 1) {
        return std::unexpected(Failure{"invalid type: map, expected enum " + std::string(EnumTraits<E>::name), v.end, ""});
      }
      auto found = enum_from_name<E>(v.members[0].first);
      if (!found) return std::unexpected(unknown(v.members[0].first, v.key_ends.empty() ? v.end : v.key_ends[0]));
      if (v.members[0].second.kind != Kind::Null) {
        return std::unexpected(invalid_type(v.members[0].second, "unit variant"));
      }
      return *found;
    }
    if (tag->kind != Kind::String) {
      return std::unexpected(invalid_type(v, "enum " + std::string(EnumTraits<E>::name)));
    }
    auto found = enum_from_name<E>(tag->text);
    if (!found) return std::unexpected(unknown(tag->text, tag->end));
    return *found;
  }
  static Value encode(E e) { return Value::of_string(std::string(enum_name(e))); }
  static void append(E e, const Writer& w, int) { append_quoted(w.out, enum_name(e)); }

 private:
  static Failure unknown(std::string_view got, std::size_t offset) {
    return Failure{"unknown variant `" + std::string(got) + "`, expected " + expected_variants(enum_names<E>()),
                   offset, ""};
  }
};

// ---- records -----------------------------------------------------------------

enum class Presence { Required, Optional };

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
  M (*make_default)();
};

template <class M>
M value_initialised() {
  return M{};
}

// A key that must be present.
template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
  return {name, member, Presence::Required, nullptr};
}
// A key that may be absent; absent gives the member's value-initialised form
// (false, 0, empty, nullopt), or `make_default()` when given.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*member, M (*make_default)() = &value_initialised<M>) {
  return {name, member, Presence::Optional, make_default};
}

template <class R>
concept Record = requires {
  RecordTraits<R>::name;
  RecordTraits<R>::fields;
};

namespace detail {

template <Record R>
Decoded<R> decode_object(const Value& v) {
  constexpr auto& fields = RecordTraits<R>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  R out{};
  std::array<bool, count> seen{};
  std::optional<Failure> failure;

  for (std::size_t m = 0; m < v.members.size() && !failure; ++m) {
    const auto& [key, value] = v.members[m];
    const std::size_t key_end = m < v.key_ends.size() ? v.key_ends[m] : v.end;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const std::size_t i = index++;
                if (failure || field.name != key) return;
                if (seen[i]) {
                  failure = Failure{"duplicate field `" + std::string(key) + "`", key_end, ""};
                  return;
                }
                seen[i] = true;
                using M = std::remove_cvref_t<decltype(out.*(field.member))>;
                auto decoded = Codec<M>::decode(value);
                if (!decoded) {
                  Failure f = std::move(decoded.error());
                  f.path = join_path(key, f.path);
                  failure = std::move(f);
                  return;
                }
                out.*(field.member) = std::move(*decoded);
              }(),
              ...);
        },
        fields);
  }
  if (failure) return std::unexpected(std::move(*failure));

  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const std::size_t i = index++;
              if (failure || seen[i]) return;
              if (field.presence == Presence::Required) {
                failure = Failure{"missing field `" + std::string(field.name) + "`", v.end, ""};
              } else {
                out.*(field.member) = field.make_default();
              }
            }(),
            ...);
      },
      fields);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

template <Record R>
Decoded<R> decode_array(const Value& v) {
  constexpr auto& fields = RecordTraits<R>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  // Trailing optional fields may be left out of the array form.
  std::size_t minimum = 0;
  {
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          ((index++, field.presence == Presence::Required ? (minimum = index, 0) : 0), ...);
        },
        fields);
  }
  if (v.items.size() < minimum) {
    return std::unexpected(Failure{"invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                                       std::string(RecordTraits<R>::name) + " with " + std::to_string(count) +
                                       " elements",
                                   v.end, ""});
  }
  if (v.items.size() > count) {
    return std::unexpected(Failure{"trailing characters", v.items[count].end, ""});
  }
  R out{};
  std::optional<Failure> failure;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const std::size_t i = index++;
              if (failure) return;
              using M = std::remove_cvref_t<decltype(out.*(field.member))>;
              if (i >= v.items.size()) {
                out.*(field.member) = field.make_default();
                return;
              }
              auto decoded = Codec<M>::decode(v.items[i]);
              if (!decoded) {
                Failure f = std::move(decoded.error());
                f.path = join_path("[" + std::to_string(i) + "]", f.path);
                failure = std::move(f);
                return;
              }
              out.*(field.member) = std::move(*decoded);
            }(),
            ...);
      },
      fields);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static Decoded<R> decode(const Value& v) {
    if (v.kind == Kind::Object) return detail::decode_object<R>(v);
    if (v.kind == Kind::Array) return detail::decode_array<R>(v);
    return std::unexpected(invalid_type(v, "struct " + std::string(RecordTraits<R>::name)));
  }
  static Value encode(const R& record) {
    Value v = Value::object();
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;
    v.members.reserve(count);
    v.key_ends.reserve(count);
    std::apply(
        [&](const auto&... field) {
          (v.add(std::string(field.name),
                 Codec<std::remove_cvref_t<decltype(record.*(field.member))>>::encode(record.*(field.member))),
           ...);
        },
        RecordTraits<R>::fields);
    return v;
  }
  static void append(const R& record, const Writer& w, int depth);
};

// ---- writing -----------------------------------------------------------------

template <class T>
concept DirectlyWritable = requires(const T& v, const Writer& w) { Codec<T>::append(v, w, 0); };

// Writes `v` at `depth`: straight into the text where its codec can, else
// through the value tree of its `encode`.
template <class T>
void append(const T& v, const Writer& w, int depth) {
  if constexpr (DirectlyWritable<T>) {
    Codec<T>::append(v, w, depth);
  } else {
    append_value(Codec<T>::encode(v), w, depth);
  }
}

template <class T>
void Codec<std::optional<T>>::append(const std::optional<T>& o, const Writer& w, int depth) {
  if (o) {
    json::append(*o, w, depth);
  } else {
    w.out += "null";
  }
}

template <class T>
void Codec<std::vector<T>>::append(const std::vector<T>& list, const Writer& w, int depth) {
  if (list.empty()) {
    w.out += "[]";
    return;
  }
  w.out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) w.out.push_back(',');
    w.newline(depth + 1);
    json::append(list[i], w, depth + 1);
  }
  w.newline(depth);
  w.out.push_back(']');
}

template <Record R>
void Codec<R>::append(const R& record, const Writer& w, int depth) {
  w.out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!first) w.out.push_back(',');
              first = false;
              w.newline(depth + 1);
              append_quoted(w.out, field.name);
              w.out += w.key_separator();
              if (w.deferred == static_cast<const void*>(&(record.*(field.member)))) {
                w.out += "\"\"";
                if (w.deferred_at != nullptr) *w.deferred_at = w.out.size() - 1;
                return;
              }
              json::append(record.*(field.member), w, depth + 1);
            }(),
            ...);
      },
      RecordTraits<R>::fields);
  w.newline(depth);
  w.out.push_back('}');
}

// ---- whole texts -------------------------------------------------------------

// Turns a decoding failure inside `text` into the final error.
Error data_error(std::string_view text, Failure failure);

template <class T>
std::expected<T, Error> decode_value(std::string_view text, const Value& value) {
  auto decoded = Codec<T>::decode(value);
  if (!decoded) return std::unexpected(data_error(text, std::move(decoded.error())));
  return std::move(*decoded);
}

// Reads one T from a whole text.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_value<T>(text, *value);
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::encode(v);
}

template <class T>
std::string to_compact(const T& v) {
  std::string out;
  append(v, Writer{out, 0}, 0);
  return out;
}

// A compact text with the value of one string field left out, for an answer
// that sends a long value from elsewhere: the escaped value belongs between
// `before` and `after`.
struct TextAround {
  std::string before;
  std::string after;
};

// `deferred` is a string field of `v` (or of a record inside it); none when
// it is not one, since its place is then unknown.
template <class T, class F>
std::optional<TextAround> to_compact_around(const T& v, const F& deferred) {
  std::string out;
  std::size_t at = std::string::npos;
  append(v, Writer{out, 0, &deferred, &at}, 0);
  if (at == std::string::npos) return std::nullopt;
  std::string after = out.substr(at);
  out.resize(at);
  return TextAround{std::move(out), std::move(after)};
}

// Indented form: two spaces a level, ": " after keys, "[]" and "{}" for empty
// containers, no newline at the end.
template <class T>
std::string to_pretty(const T& v) {
  std::string out;
  append(v, Writer{out, 2}, 0);
  return out;
}

}  // namespace json
