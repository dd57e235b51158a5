/*
 * Tests the record layer that maps C++ structs to JSON through two kinds of traits. EnumTraits
 * lists each enumerator's written names, and RecordTraits lists each field's key and member in
 * declaration order, marked required or defaulted. from_text reads a record from either an object
 * or an array in that same order, and on failure returns an error with a message, a line and
 * column, a class and a field path. to_compact, to_pretty and to_compact_around write records
 * back, keeping declaration order.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

enum class Colour { Red, Green, Blue };
// A value with an older spelling that still reads.
enum class Mode { NoPort, HostAlias };

// Both fields are required, and the array form of an Inner is ["colour", "label"] in this order.
struct Inner {
  Colour colour = Colour::Red;
  std::string label;
};

// Seven fields, which is why a short array is refused as "expected struct Outer with 7 elements".
struct Outer {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string secret;
  // Holds up to 340282366920938463463374607431768211455; one more than that is refused as an
  // overflow, not wrapped.
  json::u128 started = 0;
  std::optional<std::uint64_t> updated;
  Inner inner;
  std::vector<Inner> list;
};

}  // namespace

template <>
struct json::EnumTraits<Colour> {
  static constexpr std::string_view name = "Colour";
  // The order of this table is the order the unknown-variant error lists the expected names in.
  static constexpr std::array<std::pair<Colour, std::string_view>, 3> names{
      {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"}}};
};

template <>
struct json::EnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  // NoPort has two entries; display_name gives "NoPort" and not "NoPorts", so the first entry is
  // the one shown.
  static constexpr std::array<std::pair<Mode, std::string_view>, 3> names{
      {{Mode::NoPort, "noPort"}, {Mode::NoPort, "noPorts"}, {Mode::HostAlias, "hostAlias"}}};
};

template <>
struct json::RecordTraits<Inner> {
  // This name appears in type errors, as in "expected struct Inner".
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(json::required("colour", &Inner::colour), json::required("label", &Inner::label));
};

template <>
struct json::RecordTraits<Outer> {
  static constexpr std::string_view name = "Outer";
  // The order here fixes the array form and the key order of written output. Absent defaulted keys
  // leave the member's initial value, while any absent required key is reported at the end of the
  // object.
  static constexpr auto fields = std::make_tuple(
      json::required("version", &Outer::version), json::required("port", &Outer::port),
      json::defaulted("secret", &Outer::secret), json::required("started", &Outer::started),
      json::defaulted("updated", &Outer::updated), json::required("inner", &Outer::inner),
      json::defaulted("list", &Outer::list));
};

namespace {

// Leaves out "list" and gives "updated" as null, so it reads with both absent, and written back it
// gains "list":[].
constexpr std::string_view kGood =
    R"({"version":1,"port":9898,"secret":"s","started":5,"updated":null,"inner":{"colour":"green","label":"x"}})";

TEST(RecordRead, ReadsObjectWithDefaultsForAbsentOptionalKeys) {
  // secret, updated and list are absent here, so they keep "", no value and an empty vector.
  auto r = json::from_text<Outer>(R"({"version":1,"port":2,"started":3,"inner":{"colour":"blue","label":""}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->secret, "");
  EXPECT_FALSE(r->updated);
  EXPECT_EQ(r->inner.colour, Colour::Blue);
  EXPECT_TRUE(r->list.empty());
}

TEST(RecordRead, ArrayFormInDeclarationOrder) {
  // Nested records take the array form too, so ["red", "l"] is an Inner and [["blue", "m"]] a list
  // of one.
  auto r = json::from_text<Outer>(R"([1, 2, "s", 3, 4, ["red", "l"], [["blue", "m"]]])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->secret, "s");
  EXPECT_EQ(r->updated, 4u);
  EXPECT_EQ(r->inner.label, "l");
  ASSERT_EQ(r->list.size(), 1u);
  EXPECT_EQ(r->list[0].colour, Colour::Blue);
}

TEST(RecordRead, UnknownKeysAreSkippedWhateverTheirValue) {
  // The unknown key "x" appears twice without an error, unlike a repeated known key, and its
  // nested value is skipped whole.
  auto r = json::from_text<Outer>(
      R"({"x":{"deep":[1,2,{"a":null}]},"x":-1.5e300,"version":1,"port":2,"started":3,"inner":{"colour":"red","label":"","z":1}})");
  ASSERT_TRUE(r) << r.error().message;
}

TEST(RecordRead, TaggedEnumForm) {
  // An object whose one key names the variant reads the same as the plain string "green".
  auto r = json::from_text<Inner>(R"({"colour":{"green":null},"label":"x"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->colour, Colour::Green);
}

// Reports and messages show the written JSON name with its first letter
// upper-cased; the names of one enumeration do not run into each other.
TEST(EnumNames, DisplayNameIsTheWrittenNameUpperCased) {
  EXPECT_EQ(json::display_name(Colour::Red), "Red");
  EXPECT_EQ(json::display_name(Colour::Green), "Green");
  EXPECT_EQ(json::display_name(Colour::Blue), "Blue");
  EXPECT_EQ(json::display_name(Mode::NoPort), "NoPort");
  EXPECT_EQ(json::display_name(Mode::HostAlias), "HostAlias");
  // A value that has no entry in the table gets an empty name instead of an error.
  EXPECT_EQ(json::display_name(static_cast<Mode>(7)), "");
  // display_name can be evaluated at compile time.
  static_assert(json::display_name(Mode::HostAlias) == "HostAlias");
}

TEST(RecordRead, U128AcceptsValuesBeyondSixtyFourBits) {
  auto r = json::from_text<Outer>(
      R"({"version":1,"port":2,"started":340282366920938463463374607431768211455,"inner":["red",""]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->started, ~json::u128{0});
  // Writing keeps every digit of the 128-bit value.
  EXPECT_NE(json::to_compact(*r).find("340282366920938463463374607431768211455"), std::string::npos);
}

// name becomes the suffix of each generated test's name, through the lambda at the end of the
// instantiation.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
  json::ErrorClass error_class;
};

class RecordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordErrors, MessageAndClass) {
  const ErrorCase& c = GetParam();
  auto r = json::from_text<Outer>(c.text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(r.error().error_class, c.error_class);
}

// Columns point at the last byte read. In the duplicate case, the repeated key spans columns 14 to
// 22, so the error is at 22. Empty text gives column 0. Cut-short texts are Eof, malformed texts
// Syntax, and wrong types or values Data.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordErrors,
    ::testing::Values(
        ErrorCase{"duplicate", R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22",
                  json::ErrorClass::Data},
        ErrorCase{"missing_first_in_order", R"({"inner":["red",""]})", "missing field `version` at line 1 column 20",
                  json::ErrorClass::Data},
        ErrorCase{"missing_nested", R"({"version":1,"port":2,"started":3,"inner":{"label":""}})",
                  "missing field `colour` at line 1 column 54", json::ErrorClass::Data},
        ErrorCase{"port_too_large", R"({"version":1,"port":65536})",
                  "invalid value: integer `65536`, expected u16 at line 1 column 25", json::ErrorClass::Data},
        ErrorCase{"negative", R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13",
                  json::ErrorClass::Data},
        ErrorCase{"fraction", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14",
                  json::ErrorClass::Data},
        ErrorCase{"string_for_number", R"({"version":"1"})",
                  "invalid type: string \"1\", expected u32 at line 1 column 14", json::ErrorClass::Data},
        ErrorCase{"u128_overflow",
                  R"({"version":1,"port":2,"started":340282366920938463463374607431768211456})",
                  "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 column 71",
                  json::ErrorClass::Data},
        ErrorCase{"null_for_record", R"({"version":1,"port":2,"started":3,"inner":null})",
                  "invalid type: null, expected struct Inner at line 1 column 46", json::ErrorClass::Data},
        ErrorCase{"unknown_variant", R"({"version":1,"port":2,"started":3,"inner":{"colour":"Red"}})",
                  "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 57",
                  json::ErrorClass::Data},
        ErrorCase{"trailing", R"({"version":1} x)", "trailing characters at line 1 column 15",
                  json::ErrorClass::Syntax},
        ErrorCase{"empty", "", "EOF while parsing a value at line 1 column 0", json::ErrorClass::Eof},
        ErrorCase{"cut_short", "{\"version\":1,\n\"port\"", "EOF while parsing an object at line 2 column 6",
                  json::ErrorClass::Eof},
        ErrorCase{"cut_after_colon", R"({"version":)", "EOF while parsing a value at line 1 column 11",
                  json::ErrorClass::Eof},
        ErrorCase{"cut_after_comma", "{\"version\":1, ", "EOF while parsing a value at line 1 column 14",
                  json::ErrorClass::Eof},
        ErrorCase{"cut_in_list", R"({"version":1,"port":2,"started":3,"list":[)",
                  "EOF while parsing a list at line 1 column 42", json::ErrorClass::Eof},
        ErrorCase{"cut_after_comma_in_list", R"({"version":1,"port":2,"started":3,"list":[["red",""],)",
                  "EOF while parsing a value at line 1 column 53", json::ErrorClass::Eof},
        ErrorCase{"negative_for_text", R"({"version":1,"port":2,"started":3,"inner":{"colour":"red","label":-1}})",
                  "invalid type: integer `-1`, expected a string at line 1 column 68", json::ErrorClass::Data},
        ErrorCase{"not_json", "hello", "expected value at line 1 column 1", json::ErrorClass::Syntax},
        ErrorCase{"trailing_comma", R"({"version":1,})", "key must be a string at line 1 column 14",
                  json::ErrorClass::Syntax},
        ErrorCase{"cut_inside_string", R"({"vers)", "EOF while parsing a string at line 1 column 6",
                  json::ErrorClass::Eof},
        ErrorCase{"bad_literal", R"({"version":tru})", "expected ident at line 1 column 15", json::ErrorClass::Syntax},
        ErrorCase{"array_too_short", R"([1,2])",
                  "invalid length 2, expected struct Outer with 7 elements at line 1 column 5",
                  json::ErrorClass::Data},
        ErrorCase{"wrong_root_type", R"("text")",
                  "invalid type: string \"text\", expected struct Outer at line 1 column 6", json::ErrorClass::Data}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordRead, DeepNestingIsRefusedNotFollowed) {
  // The nesting sits under an unknown key that would otherwise be skipped, and it is still refused
  // for its depth.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = json::from_text<Outer>(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded")) << r.error().message;
}

TEST(RecordRead, DataErrorsNameTheirPath) {
  // list[1] is in object form with an unknown colour, and the path joins field names with dots and
  // indexes in brackets.
  auto r = json::from_text<Outer>(R"({"version":1,"port":2,"started":3,"inner":["red",""],"list":[["red",""],{"colour":"x","label":""}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "list[1].colour");
}

TEST(RecordWrite, CompactKeepsDeclarationOrderAndWritesNullForAbsent) {
  auto r = json::from_text<Outer>(kGood);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_compact(*r),
            R"({"version":1,"port":9898,"secret":"s","started":5,"updated":null,"inner":{"colour":"green","label":"x"},"list":[]})");
}

TEST(RecordWrite, PrettyLayout) {
  // Fields left at their defaults are still written: port, secret and started appear with 0, ""
  // and 0.
  Outer o;
  o.version = 1;
  o.updated = 7;
  o.inner.label = "a\"b\\c\n\x01é";
  o.list.push_back(Inner{Colour::Blue, "q"});
  EXPECT_EQ(json::to_pretty(o),
            "{\n"
            "  \"version\": 1,\n"
            "  \"port\": 0,\n"
            "  \"secret\": \"\",\n"
            "  \"started\": 0,\n"
            "  \"updated\": 7,\n"
            "  \"inner\": {\n"
            "    \"colour\": \"red\",\n"
            "    \"label\": \"a\\\"b\\\\c\\n\\u0001é\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"colour\": \"blue\",\n"
            "      \"label\": \"q\"\n"
            "    }\n"
            "  ]\n"
            "}");
  Outer empty;
  // An empty list is written as [] on its key's line, not opened over several lines.
  EXPECT_NE(json::to_pretty(empty).find("\"list\": []"), std::string::npos);
}

// A record written around one field's value gives, with the value's escaped
// text between its parts, exactly the record written whole: at the top or
// nested, and whatever earlier fields hold.
TEST(RecordWrite, AroundADeferredFieldJoinsToTheWholeRecord) {
  Outer o;
  // The secret's text looks like the nested label's key and value, so its place in the output
  // cannot be found by searching the text.
  o.secret = R"("label":"")";
  o.inner.label = "long \"value\"";
  o.list.push_back(Inner{Colour::Blue, ""});
  const std::string whole = json::to_compact(o);

  const auto nested = json::to_compact_around(o, o.inner.label);
  ASSERT_TRUE(nested);
  // before ends with the opening quote of the label's value and after begins with its closing
  // quote.
  EXPECT_EQ(nested->before + R"(long \"value\")" + nested->after, whole);

  const auto top = json::to_compact_around(o, o.secret);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->before + R"(\"label\":\"\")" + top->after, whole);

  // A string that is no field of the record has no place in it.
  const std::string elsewhere;
  // elsewhere equals list[0].label in content yet is not found, so the field is matched by the
  // object it is, not its text.
  EXPECT_FALSE(json::to_compact_around(o, elsewhere));
}

TEST(RecordWrite, RoundTrip) {
  auto r = json::from_text<Outer>(kGood);
  ASSERT_TRUE(r);
  // Reads back its own pretty output, so the pretty form must parse to the same record.
  auto again = json::from_text<Outer>(json::to_pretty(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_compact(*again), json::to_compact(*r));
}

TEST(Quote, EscapesOnlyWhatJsonRequiresAndReplacesInvalidUtf8) {
  // Slash, angle brackets and byte 0x7f stay as they are; only the tab needs an escape.
  EXPECT_EQ(json::quote("a/b<>\t\x7f"), "\"a/b<>\\t\x7f\"");
  // The invalid byte 0xff is written as U+FFFD in UTF-8.
  EXPECT_EQ(json::quote("x\xff"), "\"x\xEF\xBF\xBD\"");
}

}  // namespace
