/*
 * Checks that current_executable gives an absolute path to this very test program, the same file
 * as /proc/self/exe, and that environment_value tells a variable set to the empty string from one
 * that is unset.
 */
#include "common/process_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

TEST(CurrentExecutable, IsThisTestProgram) {
  const auto exe = common::current_executable();
  ASSERT_TRUE(exe) << exe.error().to_string();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "common_tests");
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

TEST(EnvironmentValue, SetButEmptyIsAValueAndUnsetIsNone) {
  {
    test_support::ScopedEnv env("MARL_TEST_VARIABLE", "");
    EXPECT_EQ(common::environment_value("MARL_TEST_VARIABLE"), "");
  }
  test_support::ScopedEnv env("MARL_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(common::environment_value("MARL_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
