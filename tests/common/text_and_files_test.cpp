#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "common/files.h"
#include "common/io_error.h"
#include "common/text.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                   // truncated three-byte sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong form: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::lossy_utf8(c.in), c.out);
    EXPECT_EQ(common::is_valid_utf8(c.in), c.in == c.out);
  }
}

// The check skips ASCII sixteen bytes at a time: a bad byte is found
// wherever it lies in or after such a run.
TEST(Utf8Check, FindsABadSequenceAtEveryPlaceAroundTheAsciiRuns) {
  for (const std::string& bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xE2\x82"),
                                std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")}) {
    for (std::size_t before = 0; before < 40; ++before) {
      for (std::size_t after : {0, 1, 17}) {
        const std::string text = std::string(before, 'a') + bad + std::string(after, 'b');
        EXPECT_FALSE(common::is_valid_utf8(text)) << before << " " << after;
        const std::string good = std::string(before, 'a') + "\xC3\xA9\xF0\x9F\x98\x80" + std::string(after, 'b');
        EXPECT_TRUE(common::is_valid_utf8(good)) << before << " " << after;
      }
    }
  }
}

// Fed in pieces, as a file is read, the check judges every text as the
// whole-text check does, wherever the pieces split its characters.
TEST(Utf8Check, PiecesAreJudgedAsTheWholeText) {
  const std::string texts[] = {
      "plain",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",  // two, three and four bytes
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "x\xE2\x82",              // cut short at the end
      "\xE2\x82x",              // cut short in the middle
      "\xC0\xAF",               // overlong
      "\xED\xA0\x80",           // surrogate
      "\xF4\x90\x80\x80",       // above U+10FFFF
      "a\x80\x80\x80" "b",        // continuation bytes alone
      "\xF5\x80",               // a byte no character begins with
      "\xE0\x9F\x80",           // overlong three-byte form
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const bool whole = common::is_valid_utf8(text);
    for (std::size_t first = 0; first <= text.size(); ++first) {
      for (std::size_t second = first; second <= text.size(); ++second) {
        common::Utf8Checker checker;
        const bool fed = checker.feed(text.substr(0, first)) && checker.feed(text.substr(first, second - first)) &&
                         checker.feed(text.substr(second));
        EXPECT_EQ(fed && checker.finish(), whole) << first << " " << second;
      }
    }
  }
}

// Whichever size was expected, a bounded read gives the bytes from where it
// starts to the end or the limit, and, when it looks beyond the limit,
// whether the file held more. A read at an offset leaves the descriptor's
// own offset alone; one without reads on from it.
TEST(ReadAtMost, ReadsToTheEndOrTheLimitWhateverSizeWasExpected) {
  test_support::TempDir dir;
  std::string content;
  for (int i = 0; i < 70'000; ++i) content += static_cast<char>('a' + i % 26);
  test_support::write_file(dir / "f", content);
  const std::size_t size = content.size();
  constexpr std::size_t kStart = 3;
  const std::string rest = content.substr(kStart);
  for (const std::size_t expected : {std::size_t{0}, std::size_t{10}, size - 1, size, size + 1, size * 3}) {
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, size - kStart - 1,
                                    size - kStart, size - kStart + 1, std::numeric_limits<std::size_t>::max()}) {
      for (const bool look_beyond : {false, true}) {
        for (const bool at_offset : {false, true}) {
          SCOPED_TRACE(testing::Message() << expected << " " << limit << " " << look_beyond << " " << at_offset);
          const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          if (!at_offset) {
            ASSERT_EQ(::lseek(fd, kStart, SEEK_SET), static_cast<off_t>(kStart));
          }
          auto read = common::read_at_most(
              fd, {.limit = limit,
                   .look_beyond = look_beyond,
                   .expected_size = expected,
                   .offset = at_offset ? std::optional<std::uint64_t>(kStart) : std::nullopt});
          const off_t left_at = ::lseek(fd, 0, SEEK_CUR);
          ::close(fd);
          ASSERT_TRUE(read);
          EXPECT_EQ(read->bytes, rest.substr(0, limit));
          EXPECT_EQ(read->more, look_beyond && rest.size() > limit);
          if (at_offset) {
            EXPECT_EQ(left_at, 0);
          }
        }
      }
    }
  }
}

// A file that never ends (a device, a FIFO nobody writes to, a file growing
// without end) must not hold a reader: whole-file reads take regular files
// of a bounded size only, and never wait to open one.
TEST(ReadFile, TakesOnlyRegularFilesWithinTheirLimit) {
  test_support::TempDir dir;
  test_support::write_file(dir / "ten", "0123456789");
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    common::FileReadLimits limits;
    std::string outcome;  // the content, or the error's text
  };
  const std::vector<Case> cases{
      {"ten", {10, true}, "0123456789"},
      {"ten", {9, true}, "larger than the 9 bytes such a file may have"},
      {"link", {10, true}, "0123456789"},
      {"link", {10, false}, "Too many levels of symbolic links (os error 40)"},
      {"zero", {10, true}, "not a regular file"},
      {"fifo", {10, true}, "not a regular file"},
      {"folder", {10, true}, "Is a directory (os error 21)"},
      {"missing", {10, true}, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto read = common::read_file(dir / c.name, c.limits);
    EXPECT_EQ(read ? *read : read.error().to_string(), c.outcome) << c.name;
  }

  // Within the limit when opened, past it when read.
  auto opened = common::open_regular_file(dir / "ten", true);
  ASSERT_TRUE(opened);
  test_support::write_file(dir / "ten", std::string(20, 'x'));
  auto grown = common::read_opened(*opened, 10);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().to_string(), "larger than the 10 bytes such a file may have");
}

TEST(UnicodeWhitespace, TrimsAndTellsBlankOnlyWellFormedWhiteSpace) {
  // `unpadded`: what trimming only HTTP's spaces and tabs leaves.
  struct Case {
    std::string in, trimmed;
    bool blank;
    std::string unpadded;
  } cases[] = {
      {"", "", true, ""},
      {" \t\n", "", true, "\n"},
      {"\u3000a b\u00A0", "a b", false, "\u3000a b\u00A0"},
      {"\u2028\u205F", "", true, "\u2028\u205F"},
      {"x\u200B", "x\u200B", false, "x\u200B"},  // zero-width space is not white space
      {"\xC2", "\xC2", false, "\xC2"},           // a cut sequence is not white space
      {" \xA0", "\xA0", false, "\xA0"},          // nor is a lone continuation byte
      {"\t a b \t", "a b", false, "a b"},
      {" \r\na\r\n ", "a", false, "\r\na\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::trim_whitespace(c.in), c.trimmed);
    EXPECT_EQ(common::is_blank(c.in), c.blank);
    EXPECT_EQ(common::trim_spaces_and_tabs(c.in), c.unpadded);
  }
}

TEST(ParsePort, DecimalDigitsUpTo65535WithAnOptionalPlus) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},          {"80", 80},         {"+9898", 9898},     {"065535", 65535},
      {"65535", 65535},  {"65536", {}},      {"99999999999", {}}, {"", {}},
      {"+", {}},         {"-1", {}},         {" 80", {}},         {"80 ", {}},
      {"8a", {}},        {"++80", {}},       {"0x50", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(common::parse_port(text), port) << text;
}

TEST(MarkupEscape, FiveEntitiesApostropheByDialect) {
  struct Case {
    std::string in, xml, html;
  } cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"/plain/path", "/plain/path", "/plain/path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::escape_xml(c.in), c.xml);
    EXPECT_EQ(common::escape_html(c.in), c.html);
  }
}

TEST(IoErrorText, OsErrorsCarryDescriptionAndNumber) {
  EXPECT_EQ(common::IoError::from_os(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(common::IoError::from_os(ENOENT).kind, common::IoErrorKind::NotFound);
  EXPECT_EQ(common::IoError::custom(common::IoErrorKind::InvalidData, "bad").to_string(), "bad");
}

TEST(ReplaceFile, CreatesParentsAndSetsTheModeWhateverTheUmask) {
  test_support::TempDir dir;
  const fs::path target = dir / "a/b/state.json";
  const mode_t old = ::umask(0);
  auto done = common::replace_file(target, "{}", "state.json", {0600, true, false});
  ::umask(old);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(test_support::read_file(target), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "a/b/state.json.tmp"));
}

TEST(ReplaceFile, NeverWritesThroughALinkPlantedAtTheTemporaryName) {
  test_support::TempDir dir;
  const fs::path outside = dir / "outside.txt";
  test_support::write_file(outside, "keep");
  fs::create_directories(dir / "d");
  fs::create_symlink(outside, dir / "d/state.json.tmp");
  auto done = common::replace_file(dir / "d/state.json", "new", "state.json", {});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(test_support::read_file(outside), "keep");
  EXPECT_EQ(test_support::read_file(dir / "d/state.json"), "new");
}

TEST(ReadFile, MissingFileIsNotFound) {
  test_support::TempDir dir;
  auto r = common::read_file(dir / "nope", {1024});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::IoErrorKind::NotFound);
}

}  // namespace
