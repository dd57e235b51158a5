// The reader's strictness about what surrounds and spells a value: what may
// follow it, what may precede it, and numbers the parser alone could not hold.
#include "json/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "json/record.h"

namespace {

using namespace std::string_literals;

struct Port {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

}  // namespace

template <>
struct json::RecordTraits<Port> {
  static constexpr std::string_view name = "Port";
  static constexpr auto fields = std::make_tuple(json::required("port", &Port::port), json::defaulted("pid", &Port::pid));
};

namespace {

const std::string k400Digits = "1" + std::string(399, '7');

struct Refused {
  const char* name;
  std::string text;
  std::string message;
  json::ErrorClass error_class;
};

TEST(ValueRead, RefusedTexts) {
  const Refused cases[] = {
      // The parser alone takes a NUL byte for the end of the text.
      {"nul_then_junk", "{\"port\":1}\0junk"s, "trailing characters at line 1 column 11", json::ErrorClass::Syntax},
      {"nul_alone_after", "{\"port\":1}\0"s, "trailing characters at line 1 column 11", json::ErrorClass::Syntax},
      {"nul_after_white_space", "{\"port\":1}\n \0"s, "trailing characters at line 2 column 2", json::ErrorClass::Syntax},
      {"nul_after_number", "7\0x"s, "trailing characters at line 1 column 2", json::ErrorClass::Syntax},
      {"nul_instead_of_value", "{\"port\":\0}"s, "expected value at line 1 column 9", json::ErrorClass::Syntax},
      {"nul_in_array", "[1\0]"s, "expected `,` or `]` at line 1 column 3", json::ErrorClass::Syntax},
      {"nul_first", "\0{}"s, "expected value at line 1 column 1", json::ErrorClass::Syntax},
      // A byte-order mark is not white space.
      {"bom", "\xEF\xBB\xBF{\"port\":1}", "expected value at line 1 column 1", json::ErrorClass::Syntax},
      {"half_bom", "\xEF\xBB{\"port\":1}", "expected value at line 1 column 1", json::ErrorClass::Syntax},
      // A minus zero is a negative number for an unsigned field.
      {"minus_zero", R"({"port":-0})", "invalid value: integer `-0`, expected u16 at line 1 column 10",
       json::ErrorClass::Data},
      {"minus_zero_fraction", R"({"port":-0.0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 12",
       json::ErrorClass::Data},
      // Beyond a double: the record's own errors, at the number's end.
      {"beyond_double_field", R"({"port":1e400})", "invalid type: floating point `1e400`, expected u16 at line 1 column 13",
       json::ErrorClass::Data},
      {"long_integer_field", R"({"port":)" + k400Digits + "}",
       "invalid value: integer `" + k400Digits + "`, expected u16 at line 1 column 408", json::ErrorClass::Data},
      // Positions after a replaced number stay those of the source.
      {"error_after_beyond_double", "{\"x\":1e400,\n\"port\":1,}", "key must be a string at line 2 column 10",
       json::ErrorClass::Syntax},
      {"beyond_double_then_junk", R"({"x":1e400x})", "expected `,` or `}` at line 1 column 11", json::ErrorClass::Syntax},
      // Unchanged: text cut short is still the end of the file.
      {"cut_short", R"({"port":1)", "EOF while parsing an object at line 1 column 9", json::ErrorClass::Eof},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<Port>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().error_class, c.error_class);
  }
}

TEST(ValueRead, UnknownKeysHoldNumbersOfAnySize) {
  const std::string cases[] = {
      "1e400", "-1e400", "1E+400", "1.5e99999999999999999999999", k400Digits, "-" + k400Digits, k400Digits + ".5",
      "1.7976931348623159e308",  // rounds beyond the largest double
      "1e-400",                  // below the smallest: zero for a double
      "[1e400,{\"y\":-1e309}]",
  };
  for (const std::string& number : cases) {
    SCOPED_TRACE(number);
    auto r = json::from_text<Port>("{\"x\": " + number + ", \"port\": 8}");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->port, 8);
  }
}

TEST(ValueRead, NumbersKeepTheirSourceText) {
  const char* cases[] = {"-0", "0", "-0.0", "1e400", "1E+400", "1.7976931348623157e308", "1.7976931348623159e308",
                         "12345678901234567890123", "-9223372036854775809", "5e-400"};
  for (const char* number : cases) {
    SCOPED_TRACE(number);
    auto value = json::parse("[" + std::string(number) + " ,\"1e400\"]");
    ASSERT_TRUE(value) << value.error().message;
    ASSERT_EQ(value->items.size(), 2u);
    EXPECT_EQ(value->items[0].kind, json::Kind::Number);
    EXPECT_EQ(value->items[0].text, number);
    EXPECT_EQ(value->items[0].end, 1 + std::string(number).size());
    EXPECT_EQ(value->items[1].text, "1e400");  // strings are never touched
  }
  auto r = json::from_text<Port>(R"({"port":0,"pid":-0})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `-0`, expected u32 at line 1 column 18");
}

// Two megabytes of numbers beyond a double, as a request body may carry: the
// reader stays linear.
TEST(ValueRead, ManyNumbersBeyondADoubleStayFast) {
  std::string text = "{\"x\":[";
  const std::string items[] = {"1e400,", k400Digits + ",", "-1.5e309,"};
  for (std::size_t i = 0; text.size() < 2 * 1024 * 1024; ++i) text += items[i % 3];
  text += "0],\"port\":1}";
  const auto started = std::chrono::steady_clock::now();
  auto r = json::from_text<Port>(text);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
