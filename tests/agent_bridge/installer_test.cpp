/*
 * Checks how the helper binary is found. An override path, when given, decides alone, with no
 * fallback. Otherwise the lookup takes the file of the helper's fixed name in the running
 * executable's directory, which is the executable itself when it has that name. Every failure is a
 * message naming the path that was expected. resolve_helper_binary_from takes both inputs
 * directly, so its cases need no environment, while resolve_helper_binary reads
 * MARL_BRIDGE_HELPER_PATH and the real executable.
 */
#include "agent_bridge/installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/process_env.h"
#include "support/scoped_env.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace in = agent_bridge::installer;

// An override naming a regular file is returned as given, a link included. A directory, a missing
// path or an empty path fails, even though exe sits in the same directory.
TEST(HelperLookup, OverrideDecides) {
  test_support::TempDir dir;
  const fs::path exe = dir.path() / "marl-bridge";
  test_support::write_file(exe, "x");
  const fs::path real = dir.path() / "helper-real";
  test_support::write_file(real, "x");
  const fs::path link = dir.path() / "helper-link";
  fs::create_symlink(real, link);
  // A path that is not valid UTF-8 must still yield the missing error. The expected message spells
  // out the text the path becomes.
  const std::string bad_utf8 = dir.path().string() + "/\xff-missing";

  const struct {
    fs::path override_path;
    std::optional<fs::path> found;
    std::string error;
  } cases[] = {
      {real, real, ""},
      {link, link, ""},  // the link itself, not its target
      {dir.path(), std::nullopt, "Agent Bridge helper binary is missing: " + dir.path().string()},
      {dir.path() / "none", std::nullopt, "Agent Bridge helper binary is missing: " + (dir.path() / "none").string()},
      {fs::path(""), std::nullopt, "Agent Bridge helper binary is missing: "},
      {bad_utf8, std::nullopt, "Agent Bridge helper binary is missing: " + dir.path().string() + "/\xEF\xBF\xBD-missing"},
  };
  for (const auto& c : cases) {
    const auto result = in::resolve_helper_binary_from(c.override_path, exe);
    if (c.found) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.found);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(HelperLookup, RunningExecutableOrItsSibling) {
  const struct {
    const char* executable;
    bool sibling_exists;
    const char* expected;  // nullptr: the error names the sibling
  } cases[] = {
      {"marl-bridge", false, "marl-bridge"},
      {"marl-bridge-dev", true, "marl-bridge"},
      {"Marl-Bridge", true, "marl-bridge"},
      {"marl-bridge.exe", true, "marl-bridge"},
      {"other", false, nullptr},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path exe = dir.path() / c.executable;
    test_support::write_file(exe, "x");
    // When no sibling is written, only an executable that itself has the helper's name is found.
    if (c.sibling_exists) test_support::write_file(dir.path() / "marl-bridge", "x");
    const auto result = in::resolve_helper_binary_from(std::nullopt, exe);
    if (c.expected != nullptr) {
      ASSERT_TRUE(result) << c.executable << ": " << result.error();
      EXPECT_EQ(*result, dir.path() / c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Agent Bridge helper binary is missing: " + (dir.path() / "marl-bridge").string());
    }
  }
  // A sibling that is a directory does not count.
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "marl-bridge");
  // The directory has a subdirectory of the helper's name but no file, so the lookup fails.
  EXPECT_FALSE(in::resolve_helper_binary_from(std::nullopt, dir.path() / "tool"));

  // When the executable cannot be located, the error carries the OS error text.
  const auto unknown = in::resolve_helper_binary_from(std::nullopt, std::unexpected(common::IoError::from_os(ENOENT)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Could not locate current executable: No such file or directory (os error 2)");
}

TEST(HelperLookup, ThroughTheEnvironment) {
  test_support::TempDir dir;
  {
    test_support::ScopedEnv env("MARL_BRIDGE_HELPER_PATH", "");
    // An empty variable counts as an override and fails; it is not treated as unset.
    EXPECT_EQ(in::resolve_helper_binary(), std::unexpected(std::string("Agent Bridge helper binary is missing: ")));
  }
  const fs::path helper = dir.path() / "h";
  test_support::write_file(helper, "x");
  {
    test_support::ScopedEnv env("MARL_BRIDGE_HELPER_PATH", helper.string());
    EXPECT_EQ(in::resolve_helper_binary(), helper);
  }
  test_support::ScopedEnv env("MARL_BRIDGE_HELPER_PATH", std::nullopt);
  const auto exe = common::current_executable();
  ASSERT_TRUE(exe);
  const fs::path sibling = exe->parent_path() / "marl-bridge";
  const auto result = in::resolve_helper_binary();
  // The build may or may not place a helper beside the test binary, so both outcomes are accepted.
  // The branch uses the same regular-file test as the lookup.
  if (in::names_regular_file(sibling)) {
    EXPECT_EQ(result, sibling);
  } else {
    EXPECT_EQ(result, std::unexpected("Agent Bridge helper binary is missing: " + sibling.string()));
  }
}

}  // namespace
