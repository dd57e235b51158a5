/*
 * Checks the command-line front end in three ways: the fixed usage texts, the grammar of the words
 * after "url" (parsed by parse_url_arguments), and which usage text run returns for each kind of
 * bad command. The last two tests run the built binary as a process and check what reaches
 * standard output, standard error and the exit status.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using marl_bridge::kFullUsage;
using marl_bridge::kUrlUsage;

// Pinning both lengths makes any edit to the usage wording show up here as well as in the texts'
// other users.
TEST(Usage, TextsHaveTheirFixedLengths) {
  EXPECT_EQ(kUrlUsage.size(), 58u);
  EXPECT_EQ(kFullUsage.size(), 140u);
}

// When ok is false, path and asset_root are ignored and the parser's error must equal kUrlUsage.
struct GrammarCase {
  std::vector<std::string> words;  // after "url"
  bool ok;
  std::string path;
  std::optional<std::string> asset_root;
};

// The rows show that exactly one path word is taken and an empty word counts as one. A path
// starting with '-' is refused, while an option value may start with '-' or be empty. A second
// --asset-root in either form is refused. Only the text after the first '=' is the value, so
// "--asset-root=x=y" gives "x=y".
TEST(UrlGrammar, Table) {
  const GrammarCase cases[] = {
      {{}, false, "", std::nullopt},
      {{"a", "b"}, false, "", std::nullopt},
      {{"-v", "a"}, false, "", std::nullopt},
      {{"a", "-"}, false, "", std::nullopt},
      {{"a", "--"}, false, "", std::nullopt},
      {{"--asset-root"}, false, "", std::nullopt},
      {{"a", "--asset-root"}, false, "", std::nullopt},
      {{"--asset-rootX", "a"}, false, "", std::nullopt},
      {{"a", "--asset-root", "d1", "--asset-root", "d2"}, false, "", std::nullopt},
      {{"a", "--asset-root=d1", "--asset-root", "d2"}, false, "", std::nullopt},
      {{"a", "--asset-root=d1", "--asset-root=d2"}, false, "", std::nullopt},
      {{"--asset-root=d"}, false, "", std::nullopt},
      {{"", ""}, false, "", std::nullopt},
      {{"a", ""}, false, "", std::nullopt},
      {{"a"}, true, "a", std::nullopt},
      {{""}, true, "", std::nullopt},
      {{"--asset-root", "-d", "a"}, true, "a", "-d"},
      {{"a", "--asset-root", ""}, true, "a", ""},
      {{"a", "--asset-root="}, true, "a", ""},
      {{"--asset-root", "d", "a"}, true, "a", "d"},
      {{"a", "--asset-root", "d"}, true, "a", "d"},
      {{"a", "--asset-root=x=y"}, true, "a", "x=y"},
      {{"", "--asset-root", "d"}, true, "", "d"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Brackets make empty words visible in a failure trace: {"a", ""} shows as [a][].
    for (const auto& w : c.words) trace += "[" + w + "]";
    SCOPED_TRACE(trace);
    auto parsed = marl_bridge::parse_url_arguments(c.words);
    // ASSERT rather than EXPECT, so the dereferences below are never reached on a mismatched
    // result.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->path, c.path);
      EXPECT_EQ(parsed->asset_root, c.asset_root);
    } else {
      EXPECT_EQ(parsed.error(), kUrlUsage);
    }
  }
}

// Help words, an upper-case command, an empty word and extra words after serve, print-skill or
// doctor all fall through to the full usage.
TEST(Dispatch, FullUsageCases) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"--help"}, {"URL", "file"}, {"serve", "now"}, {"print-skill", "extra"},
      {"doctor", "now"}, {"serve", "--help"}, {"Doctor"}, {""},
  };
  for (const auto& args : cases) {
    auto result = marl_bridge::run(args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kFullUsage);
  }
}

// Once the first word is "url", any grammar failure gives only the url usage, never the full one.
TEST(Dispatch, UrlGrammarFailuresGiveOnlyTheUrlUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"url"}, {"url", "a", "b"}, {"url", "-v", "a"}, {"url", "--asset-root"}, {"url", "--asset-root=d"},
  };
  for (const auto& args : cases) {
    auto result = marl_bridge::run(args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kUrlUsage);
  }
}

// The entry: the result text plus one newline on the right stream, and the
// exit status.
TEST(Entry, WritesErrorsToStandardErrorWithStatusOne) {
  auto r = test_support::run_process(test_support::binary_path(), {}, {});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kFullUsage) + "\n");

  r = test_support::run_process(test_support::binary_path(), {"url", "a", "b"}, {});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kUrlUsage) + "\n");
}

// A result that cannot be written is not a success, and the reason is told.
TEST(Entry, AnUnwritableStandardOutputFailsWithAMessage) {
  test_support::TempDir home;
  test_support::Environment env;
  env.vars["HOME"] = home.path().string();
  // "$0" is the binary path passed after the script, and the redirect to /dev/full makes every
  // write to standard output fail with ENOSPC.
  auto r = test_support::run_process("/bin/sh", {"-c", "exec \"$0\" print-skill >/dev/full", test_support::binary_path()},
                                     env);
  EXPECT_EQ(r.exit_status, 1);
  // 28 is ENOSPC, the error that /dev/full gives on write.
  EXPECT_EQ(r.err, "Could not write to standard output: No space left on device (os error 28)\n");
}

}  // namespace
