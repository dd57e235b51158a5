// JSON string writing: only the quotation mark, the reverse solidus and
// control characters are escaped, everything else is written as UTF-8, and
// the bulk scans find every byte that needs an escape wherever it lies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "common/byte_scan.h"
#include "json/value.h"

namespace {

// What the general JSON library writes for valid UTF-8: the reference.
std::string reference(const std::string& text) { return nlohmann::json(text).dump(); }

std::size_t naive_count(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  return count;
}

TEST(JsonEscape, EveryByteThatNeedsAnEscapeAtEveryPlaceOfABlock) {
  std::string specials = "\"\\";
  for (int c = 0; c < 0x20; ++c) specials.push_back(static_cast<char>(c));
  const std::string others = "a ~\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (const char special : specials) {
    // Every position inside and around the 16-byte blocks, and two in a row.
    for (std::size_t before = 0; before < 40; ++before) {
      std::string text(before, 'x');
      text += special;
      text += others;
      text += special;
      text += special;
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(special) << " after " << before);
      std::string written;
      json::append_quoted_utf8(written, text);
      ASSERT_EQ(written, reference(text));
      ASSERT_EQ(common::byte_scan::count_json_special(text), naive_count(text));
      ASSERT_EQ(common::byte_scan::find_json_special(text, 0), before);
      ASSERT_EQ(json::quote(text), reference(text));
    }
  }
}

TEST(JsonEscape, RandomTextsMatchTheReference) {
  std::mt19937 random(12345);
  // Mostly plain text, some specials, some non-ASCII letters: like notes.
  const std::string alphabet = "abc XYZ 019.,;:!?\n\t\"\\\r\x01\x1f\x7f";
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t length = random() % 300;
    for (std::size_t i = 0; i < length; ++i) {
      if (random() % 10 == 0) {
        text += "\xc3\xa9";
      } else {
        text += alphabet[random() % alphabet.size()];
      }
    }
    std::string written = "prefix:";
    json::append_quoted_utf8(written, text);
    ASSERT_EQ(written, "prefix:" + reference(text)) << text;
    ASSERT_EQ(common::byte_scan::count_json_special(text), naive_count(text));
  }
}

TEST(JsonEscape, InvalidUtf8IsReplacedOnlyByTheCheckingWriter) {
  std::string written;
  json::append_quoted(written, "a\xff" "b\n");
  EXPECT_EQ(written, "\"a\xEF\xBF\xBD" "b\\n\"");
}

TEST(JsonEscape, ALongTextLeavesRoomForWhatFollows) {
  const std::string text(100'000, 'n');
  std::string written = "{\"content\":";
  json::append_quoted_utf8(written, text);
  const char* before = written.data();
  written += ",\"hash\":\"" + std::string(64, 'a') + "\",\"mtime\":1700000000000}";
  EXPECT_EQ(written.data(), before) << "the text was moved for its last fields";
}

}  // namespace
