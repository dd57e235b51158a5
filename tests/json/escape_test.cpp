// JSON string writing: only the quotation mark, the reverse solidus and
// control characters are escaped, everything else is written as UTF-8, and
// the bulk scans find every byte that needs an escape wherever it lies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/byte_scan.h"
#include "json/value.h"

namespace {

// What the general JSON library writes for valid UTF-8: the reference.
std::string reference(const std::string& text) { return nlohmann::json(text).dump(); }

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
      // Long enough for the widest steps of the copy, and short.
      if (before % 2 == 0) text += std::string(100, 'y');
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(special) << " after " << before);
      std::string written;
      json::append_quoted_utf8(written, text);
      ASSERT_EQ(written, reference(text));
      ASSERT_EQ(json::escaped_length(text), reference(text).size() - 2);
    // Straight into a buffer, as a writer with its own buffer writes.
    std::vector<char> buffer(6 * text.size() + 2 + json::kEscapeSlack);
    const char* end = json::quote_into(text, buffer.data());
    ASSERT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())), reference(text)) << text;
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
    ASSERT_EQ(json::escaped_length(text), reference(text).size() - 2);
    // Straight into a buffer, as a writer with its own buffer writes.
    std::vector<char> buffer(6 * text.size() + 2 + json::kEscapeSlack);
    const char* end = json::quote_into(text, buffer.data());
    ASSERT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())), reference(text)) << text;
  }
}

// A long text written a piece at a time, whatever the room of each piece,
// comes out as the whole text written at once.
TEST(JsonEscape, PiecesMakeTheWholeWhateverTheirRoom) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 7 == 0 ? "\"line\" \\ \x01\n" : "plain text \xc3\xa9 ";
  text += std::string(100, '\x01');  // the longest escapes, a whole step of them
  text += std::string(100, 'z');
  const std::string whole = reference(text).substr(1, reference(text).size() - 2);
  for (const std::size_t room : {std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{17}, std::size_t{4096}}) {
    std::string pieces;
    std::string_view rest = text;
    std::vector<char> buffer(room + json::kEscapeSlack);
    while (!rest.empty()) {
      const json::EscapedPiece piece = json::escape_into(rest, buffer.data(), room);
      ASSERT_GT(piece.read, 0u) << room;
      pieces.append(buffer.data(), piece.written);
      rest.remove_prefix(piece.read);
    }
    EXPECT_EQ(pieces, whole) << room;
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
