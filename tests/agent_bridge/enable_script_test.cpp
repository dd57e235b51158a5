// The script that turns Agent Bridge on where the desktop app is absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_bridge/settings.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace st = agent_bridge::settings;

test_support::ProcessResult run_script(const std::vector<std::string>& args,
                                       std::map<std::string, std::optional<std::string>> vars) {
  return test_support::run_process((test_support::source_dir() / "scripts" / "enable-agent-bridge").string(), args,
                                   test_support::Environment{false, std::move(vars)});
}

void expect_enabled(const fs::path& app_data) {
  const auto loaded = st::load_from(st::settings_path(app_data));
  ASSERT_FALSE(loaded.issue) << loaded.issue->message;
  EXPECT_TRUE(loaded.settings.enabled);
  EXPECT_EQ(loaded.settings.version, 1u);
}

TEST(EnableScript, WritesIntoTheOverrideDirectoryAndKeepsAnExistingFile) {
  test_support::TempDir dir;
  const fs::path app_data = dir.path() / "new" / "data";
  auto first = run_script({}, {{"MARL_BRIDGE_APP_DATA_DIR", app_data.string()}, {"HOME", dir.path().string()}});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "Wrote " + (app_data / "agent_bridge.json").string() + " (Agent Bridge enabled).\n");
  expect_enabled(app_data);
  EXPECT_FALSE(fs::exists(dir.path() / "Library"));

  test_support::write_file(app_data / "agent_bridge.json", "{\"version\":1,\"enabled\":false}");
  auto second = run_script({}, {{"MARL_BRIDGE_APP_DATA_DIR", app_data.string()}});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_NE(second.out.find("unchanged"), std::string::npos) << second.out;
  EXPECT_EQ(test_support::read_file(app_data / "agent_bridge.json"), "{\"version\":1,\"enabled\":false}");

  auto forced = run_script({"--force"}, {{"MARL_BRIDGE_APP_DATA_DIR", app_data.string()}});
  ASSERT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_NE(forced.out.find("replaced"), std::string::npos) << forced.out;
  expect_enabled(app_data);
  EXPECT_EQ(std::distance(fs::directory_iterator(app_data), fs::directory_iterator{}), 1);
}

TEST(EnableScript, FollowsTheAppDataRuleUnderHome) {
  const struct {
    bool primary_exists;
    bool legacy_exists;
    const char* chosen;
  } cases[] = {
      {false, false, "app.marl.desktop"},
      {false, true, "app.marl.notes"},
      {true, true, "app.marl.desktop"},
  };
  for (const auto& c : cases) {
    test_support::TempDir home;
    const fs::path support = home.path() / "Library" / "Application Support";
    if (c.primary_exists) fs::create_directories(support / "app.marl.desktop");
    if (c.legacy_exists) fs::create_directories(support / "app.marl.notes");
    auto result = run_script({}, {{"HOME", home.path().string()}, {"MARL_BRIDGE_APP_DATA_DIR", std::nullopt}});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_enabled(support / c.chosen);
  }
}

TEST(EnableScript, Refusals) {
  auto no_home = run_script({}, {{"HOME", std::nullopt}, {"MARL_BRIDGE_APP_DATA_DIR", std::nullopt}});
  EXPECT_EQ(no_home.exit_status, 1);
  EXPECT_EQ(no_home.err, "Could not locate Marl app data directory\n");
  auto bad_arg = run_script({"--forse"}, {{"MARL_BRIDGE_APP_DATA_DIR", "/nonexistent"}});
  EXPECT_EQ(bad_arg.exit_status, 2);
  EXPECT_NE(bad_arg.err.find("usage:"), std::string::npos);
}

}  // namespace
