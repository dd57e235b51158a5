// Only a process that this user runs as `marl-bridge serve` counts as a
// background helper that may be signalled: the process id comes from a file,
// and any other process of the user (or another user's helper) must be left
// alone.
#include "bridge/system/helper_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_support.h"
#include "support/other_user.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::system::is_own_background_helper;

// The test bridge helper under another name; with "serve" alone it only
// waits for the end of its input.
fs::path helper_named(const fs::path& dir, const std::string& name) {
  const fs::path link = dir / name;
  fs::create_symlink(MARL_BRIDGE_TEST_HELPER, link);
  return link;
}

TEST(HelperIdentity, OnlyThisUsersMarlBridgeServeCounts) {
  const test_support::TempDir dir;
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> args;
    bool helper;
  };
  const Case cases[] = {
      {"marl-bridge serve", "marl-bridge", {"serve"}, true},
      {"another program serve", "other-program", {"serve"}, false},
      {"marl-bridge with another command", "marl-bridge", {"idle"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path program = fs::exists(dir / c.name) ? dir / c.name : helper_named(dir.path(), c.name);
    loopback_test::ChildProcess process(program.string(), c.args);
    ASSERT_TRUE(process.started());
    EXPECT_EQ(is_own_background_helper(static_cast<std::uint32_t>(process.pid())), c.helper);
  }
  EXPECT_FALSE(is_own_background_helper(static_cast<std::uint32_t>(::getpid()))) << "the test itself";
  EXPECT_FALSE(is_own_background_helper(0));
}

TEST(HelperIdentity, AnEndedProcessDoesNotCount) {
  const test_support::TempDir dir;
  pid_t pid = -1;
  {
    loopback_test::ChildProcess process(helper_named(dir.path(), "marl-bridge").string(), {"serve"});
    pid = process.pid();
  }
  EXPECT_FALSE(is_own_background_helper(static_cast<std::uint32_t>(pid)));
}

TEST(HelperIdentity, AnotherUsersHelperDoesNotCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
  const test_support::TempDir dir;
  // A copy the other user can run, in a directory it can reach.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path program = dir / "marl-bridge";
  fs::copy_file(MARL_BRIDGE_TEST_HELPER, program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  auto theirs = test_support::OtherUserProcess::start(program, {"serve"});
  ASSERT_TRUE(theirs) << "could not run the program as the other user";
  EXPECT_FALSE(is_own_background_helper(static_cast<std::uint32_t>(theirs->pid())));
}

}  // namespace
