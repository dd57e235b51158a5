/*
 * Checks the text of the generated agent skill for a given helper path: its front matter and
 * marker line, headings, command blocks, line wrapping and character set. The two helpers split
 * the text into lines and count occurrences. The quoting tests feed awkward paths through the
 * template and confirm that the path shows up shell-quoted exactly once. One test hands the quoted
 * word to /bin/sh and reads it back unchanged, and another checks that two templates differ only
 * in that slot.
 */
#include "agent_bridge/skill_installer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using agent_bridge::skill_installer::skill_template;

// Identifies the file as managed by the bridge; it must appear exactly once, on the line right
// after the front matter.
constexpr const char* kMarker = "<!-- Marl-managed Agent Bridge skill -->";
// The text that follows the quoted helper path in the second command block, including the leading
// space.
constexpr const char* kPlaceholder = " url <absolute-path-to-file>";

// Splits on newlines; a final newline adds no empty last element, but "\n\n" at the end would.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search restarts one character past each match, so overlapping matches are each counted.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SkillText, FrontMatterAndMarker) {
  const std::string text = skill_template("/Applications/Marl.app/Contents/MacOS/marl-bridge");
  const auto lines = lines_of(text);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "---");
  EXPECT_EQ(lines[1], "name: marl");
  EXPECT_TRUE(lines[2].starts_with("description: ")) << lines[2];
  for (const char* word : {"open", "view", "review", "edit", "share", "Markdown", "CSV", "TSV", "JSON", "JSONL"}) {
    EXPECT_NE(lines[2].find(word), std::string::npos) << word;
  }
  EXPECT_EQ(lines[3], "---");
  EXPECT_EQ(lines[4], kMarker);
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(count(text, kMarker), 1u);
  EXPECT_TRUE(text.ends_with(".\n"));
  // The text ends with exactly one newline, right after a sentence's period.
  EXPECT_FALSE(text.ends_with("\n\n"));
  // About 5.7 KB.
  EXPECT_GT(text.size(), 5000u);
  EXPECT_LT(text.size(), 6500u);
}

TEST(SkillText, HeadingsInOrderEachBetweenEmptyLines) {
  const auto lines = lines_of(skill_template("/x/marl-bridge"));
  const std::vector<std::string> headings = {"# Marl Agent Bridge", "## When to use Marl", "## Create the link",
                                             "## Run the command in the least restricted lane you have",
                                             "## Recover from an agent sandbox"};
  std::vector<std::string> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines starting with "#!" are not headings; the asserts keep the neighbour checks inside the
    // vector.
    if (!lines[i].starts_with("#") || lines[i].starts_with("#!")) continue;
    found.push_back(lines[i]);
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i - 1], "") << lines[i];
    EXPECT_EQ(lines[i + 1], "") << lines[i];
  }
  EXPECT_EQ(found, headings);
}

TEST(SkillText, CommandBlocks) {
  const std::string text = skill_template("/x/marl-bridge");
  // Exactly two bash blocks. The first runs the helper from the home bin directory; the second
  // tries the bare name on the PATH and then the quoted helper path.
  EXPECT_EQ(count(text, "```bash\n"), 2u);
  EXPECT_NE(text.find("```bash\n\"$HOME/.local/bin/marl-bridge\" url <absolute-path-to-file>\n```\n"),
            std::string::npos);
  EXPECT_NE(text.find("```bash\nmarl-bridge url <absolute-path-to-file>\n'/x/marl-bridge' url "
                      "<absolute-path-to-file>\n```\n"),
            std::string::npos);
  // The home-directory command comes before the bare-name fallback.
  EXPECT_LT(text.find("$HOME/.local/bin/marl-bridge"), text.find("\nmarl-bridge url"));
  EXPECT_NE(text.find("`marl.localhost`"), std::string::npos);
  EXPECT_NE(text.find("Markdown (`.md`, `.markdown`, `.mdown`, `.mkd`), CSV (`.csv`, `.tsv`), JSON (`.json`) and "
                      "JSONL (`.jsonl`, `.ndjson`)"),
            std::string::npos);
  EXPECT_NE(text.find("\nRules:\n"), std::string::npos);
  EXPECT_NE(text.find("`127.0.0.1`"), std::string::npos);
  EXPECT_NE(text.find("ONE link"), std::string::npos);
}

TEST(SkillText, OnlyTheLaneParagraphIsHardWrapped) {
  const auto lines = lines_of(skill_template("/x/marl-bridge"));
  const std::string lane = "## Run the command in the least restricted lane you have";
  std::size_t first = 0, last = 0;  // the wrapped paragraph's lines
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every line is ASCII except for em dashes.
    const std::string& line = lines[i];
    for (std::size_t k = 0; k < line.size(); ++k) {
      if (line.compare(k, 3, "\xE2\x80\x94") == 0) {
        k += 2;
        continue;
      }
      EXPECT_LT(static_cast<unsigned char>(line[k]), 0x80u) << line;
    }
    if (lines[i] == lane) {
      // The heading's own line and the blank line after it are skipped. The loop then extends last
      // while the next line is non-empty, so first..last is one paragraph.
      first = i + 2;
      for (last = first; last + 1 < lines.size() && !lines[last + 1].empty(); ++last) {
      }
    }
  }
  ASSERT_GT(first, 0u);
  EXPECT_GE(last - first + 1, 3u);
  for (std::size_t k = first; k <= last; ++k) EXPECT_LT(lines[k].size(), 80u) << lines[k];
  // Only a blank line then the next heading may follow, so the wrapped paragraph is the whole
  // section.
  EXPECT_TRUE(lines[last + 2].starts_with("## ")) << "one paragraph only";

  // Elsewhere after the front matter, two non-empty lines in a row are list
  // items or code: every other paragraph is a single line.
  auto is_item = [](const std::string& line) {
    return line.starts_with("- ") || (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])));
  };
  bool in_code = false;
  // Starting at 5 skips the front matter and the marker line.
  for (std::size_t i = 5; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("```")) in_code = !in_code;
    // Fence lines, code lines and the pair touching a fence are exempt.
    if (in_code || lines[i].starts_with("```") || lines[i + 1].starts_with("```")) continue;
    if (lines[i].empty() || lines[i + 1].empty() || (i >= first && i < last)) continue;
    EXPECT_TRUE(is_item(lines[i]) && is_item(lines[i + 1])) << lines[i];
  }
}

TEST(SkillText, HelperPathIsShellQuoted) {
  const struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/usr/local/bin/marl-bridge", "'/usr/local/bin/marl-bridge'"},
      {"/My Apps/$HOME/back\\slash/marl-bridge", "'/My Apps/$HOME/back\\slash/marl-bridge'"},
      {"/it's/marl-bridge", "'/it'\\''s/marl-bridge'"},
      {"/bad\xff/marl-bridge", "'/bad\xEF\xBF\xBD/marl-bridge'"},
      {"marl-bridge", "'marl-bridge'"},
  };
  for (const auto& c : cases) {
    const std::string text = skill_template(c.path);
    EXPECT_EQ(count(text, c.quoted + kPlaceholder + "\n"), 1u) << c.path;
  }
}

TEST(SkillText, AShellReadsTheQuotedPathBack) {
  for (const std::string path : {"/it's a $path/`x`/\"q\"/marl-bridge", "/plain/marl-bridge", "/a''b\\n/c"}) {
    const std::string text = skill_template(path);
    // 41 is the length of the newline, the bare-name command and its newline, so start lands on
    // the quoted path.
    const auto start = text.find("\nmarl-bridge url <absolute-path-to-file>\n") + 41;
    const auto end = text.find(kPlaceholder, start);
    const std::string word = text.substr(start, end - start);
    // printf %s prints the shell's unquoted word with no newline, so the output must equal the
    // path exactly.
    const auto result = test_support::run_process("/bin/sh", {"-c", "printf %s " + word}, {});
    EXPECT_EQ(result.out, path) << word;
  }
}

TEST(SkillText, DifferentPathsDifferOnlyInTheSlot) {
  std::string a = skill_template("/one/marl-bridge");
  std::string b = skill_template("/two/longer/marl-bridge");
  // 18 and 25 are the lengths of each quoted path with its two quotes; after the swap, the texts
  // must be identical.
  a.replace(a.find("'/one/marl-bridge'"), 18, "SLOT");
  b.replace(b.find("'/two/longer/marl-bridge'"), 25, "SLOT");
  EXPECT_EQ(a, b);
}

}  // namespace
