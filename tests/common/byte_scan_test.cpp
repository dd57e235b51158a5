// Every way of each byte scan that this build has, run where the processor
// can, against plain byte-at-a-time references: the machine that runs the
// tests picks one way in production, another processor picks another.
#include "common/byte_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace scan = common::byte_scan;
using Escape = char* (*)(char*, char);
using scan::EscapedCopy;

bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

// As JSON writes them: two bytes for the short escapes, six for \u00XX, so
// that a step of escapes writes as much as it ever does.
char* escape_as_json(char* out, char c) {
  char second = 0;
  switch (c) {
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    case '\b': second = 'b'; break;
    case '\f': second = 'f'; break;
    case '\n': second = 'n'; break;
    case '\r': second = 'r'; break;
    case '\t': second = 't'; break;
    default: break;
  }
  if (second != 0) {
    out[0] = '\\';
    out[1] = second;
    return out + 2;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
  std::memcpy(out, escape, sizeof escape);
  return out + sizeof escape;
}

std::string escaped(std::string_view text) {
  std::string out;
  char buffer[8];
  for (const char c : text) {
    if (needs_escape(c)) {
      out.append(buffer, escape_as_json(buffer, c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::size_t first_special(std::string_view text, std::size_t from) {
  while (from < text.size() && !needs_escape(text[from])) ++from;
  return from;
}

std::size_t first_non_ascii(std::string_view text, std::size_t from) {
  while (from < text.size() && static_cast<unsigned char>(text[from]) < 0x80) ++from;
  return from;
}

// One way of doing the scans; a way without a scan of its own leaves it null.
struct Way {
  const char* name;
  bool runs;  // the processor has what the way needs
  std::size_t (*find)(std::string_view, std::size_t);
  std::size_t (*growth)(std::string_view);
  EscapedCopy (*copy)(std::string_view, char*, std::size_t, Escape);
};

std::vector<Way> ways() {
  std::vector<Way> out;
  out.push_back({"chosen", true, &scan::find_json_special, &scan::json_escape_growth,
                 &scan::copy_escaping_json<Escape>});
#if defined(MARL_BYTE_SCAN_AVX2)
  out.push_back({"avx2", scan::detail::has_avx2(), nullptr, nullptr, &scan::detail::copy_escaping_json_avx2<Escape>});
#endif
#if defined(MARL_BYTE_SCAN_SSE2)
  out.push_back({"sse2", __builtin_cpu_supports("sse2") != 0, &scan::detail::find_json_special_sse2,
                 &scan::detail::json_escape_growth_sse2, &scan::detail::copy_escaping_json_sse2<Escape>});
#endif
  out.push_back({"words", true, &scan::detail::find_json_special_words, nullptr, nullptr});
  out.push_back({"bytes", true, &scan::detail::find_json_special_bytes, &scan::detail::json_escape_growth_bytes,
                 &scan::detail::copy_escaping_json_bytes<Escape>});
  return out;
}

// The texts that tell the ways apart.
std::vector<std::string> texts() {
  std::vector<std::string> out;
  // Every byte value at every place of a text longer than two AVX2 steps,
  // and last in every length up to that (so around every vector width).
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 80; ++at) {
      std::string text(80, 'a');
      text[at] = static_cast<char>(byte);
      out.push_back(text);
      out.push_back(text.substr(0, at + 1));
    }
  }
  out.emplace_back();
  // Two escapes at every pair of places, a short and a long one; runs of
  // escapes of every length from every place, several in one step.
  for (std::size_t first = 0; first < 72; ++first) {
    for (std::size_t second = first + 1; second < 72; ++second) {
      std::string text(72, 'b');
      text[first] = '"';
      text[second] = '\x01';
      out.push_back(text);
    }
    for (std::size_t run = 1; run <= 40; run += 3) {
      std::string text(100, 'c');
      text.replace(first, run, std::string(run, first % 2 == 0 ? '\x1f' : '\n'));
      out.push_back(text);
    }
  }
  // Valid and invalid UTF-8 at every place around the vector boundaries:
  // their bytes are not ASCII, and none of them needs an escape.
  for (const std::string_view sequence : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xE2\x82",
                                          "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    for (std::size_t at = 0; at < 70; ++at) {
      std::string text(70, 'd');
      text.insert(at, sequence);
      out.push_back(text);
      out.push_back(text + "\t");
    }
  }
  // Past the SSE2 count's 255 steps in a lane, all escaped and mixed.
  for (const std::size_t length : {4079u, 4080u, 4081u, 4096u, 4111u, 8161u, 8200u}) {
    out.push_back(std::string(length, '"'));
    std::string mixed(length, 'e');
    for (std::size_t i = 0; i < length; i += 3) mixed[i] = i % 2 == 0 ? '\\' : '\x02';
    out.push_back(mixed);
  }
  // Notes, dense with escapes and letters beyond ASCII.
  std::mt19937 random(2024);
  const std::string alphabet = "ab \n\t\"\\\r\x01\x1f\x7f\x80\xC3\xA9\xFF";
  for (int round = 0; round < 500; ++round) {
    std::string text(random() % 300, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    out.push_back(text);
  }
  return out;
}

TEST(ByteScan, EveryWayFindsWhatTheByteLoopFinds) {
  const auto corpus = texts();
  for (const Way& way : ways()) {
    if (!way.runs || way.find == nullptr) continue;
    SCOPED_TRACE(way.name);
    for (const std::string& text : corpus) {
      for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{17}, text.size()}) {
        if (from > text.size()) continue;
        ASSERT_EQ(way.find(text, from), first_special(text, from)) << testing::PrintToString(text) << " from " << from;
      }
    }
  }
}

TEST(ByteScan, EveryWayMeasuresTheGrowthOfTheEscapedText) {
  const auto corpus = texts();
  for (const Way& way : ways()) {
    if (!way.runs || way.growth == nullptr) continue;
    SCOPED_TRACE(way.name);
    for (const std::string& text : corpus) {
      ASSERT_EQ(way.growth(text), escaped(text).size() - text.size()) << testing::PrintToString(text);
    }
  }
}

// Where a copy stops, what it has written up to there is the escaped text
// it read; it stops only at the end or past its room; it never writes past
// room + kEscapeSlack; and copies of whatever room make the whole.
TEST(ByteScan, EveryWayCopiesEscapingWithinItsRoomAndSlack) {
  constexpr char kUntouched = '\x5A';
  constexpr std::size_t kGuard = 64;
  const auto corpus = texts();
  for (const Way& way : ways()) {
    if (!way.runs || way.copy == nullptr) continue;
    SCOPED_TRACE(way.name);
    std::size_t n = 0;
    for (const std::string& text : corpus) {
      const std::string whole = escaped(text);
      // All rooms for some texts, and one that takes all for every text.
      std::vector<std::size_t> rooms = {whole.size() + 1};
      if (n++ % 16 == 0) rooms.insert(rooms.end(), {0, 1, 5, 6, 7, 16, 31, 32, 33, 63, 64, 65, 200});
      for (const std::size_t room : rooms) {
        std::string pieces;
        std::string_view rest = text;
        do {
          std::vector<char> buffer(room + scan::kEscapeSlack + kGuard, kUntouched);
          const EscapedCopy copy = way.copy(rest, buffer.data(), room, &escape_as_json);
          const std::string_view written(buffer.data(), copy.written);
          ASSERT_LE(copy.read, rest.size());
          ASSERT_EQ(written, escaped(rest.substr(0, copy.read))) << testing::PrintToString(text) << " room " << room;
          ASSERT_TRUE(copy.read == rest.size() || copy.written >= room)
              << testing::PrintToString(text) << " room " << room;
          for (std::size_t i = room + scan::kEscapeSlack; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], kUntouched) << "wrote past the slack at " << i << " room " << room;
          }
          pieces.append(written);
          rest.remove_prefix(copy.read);
          if (room == 0) break;
          ASSERT_TRUE(copy.read > 0 || rest.empty()) << "no progress with room " << room;
        } while (!rest.empty());
        if (room > 0) {
          ASSERT_EQ(pieces, whole) << testing::PrintToString(text) << " room " << room;
        }
      }
    }
  }
}

TEST(ByteScan, SkipAsciiStopsAtTheFirstByteBeyondAscii) {
  for (const std::string& text : texts()) {
    for (const std::size_t from : {std::size_t{0}, std::size_t{3}, std::size_t{16}, std::size_t{33}, text.size()}) {
      if (from > text.size()) continue;
      ASSERT_EQ(scan::skip_ascii(text, from), first_non_ascii(text, from))
          << testing::PrintToString(text) << " from " << from;
    }
  }
}

}  // namespace
