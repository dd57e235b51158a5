// The script that turns Agent Bridge on where the desktop app is absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_bridge/cli_shim.h"
#include "agent_bridge/settings.h"
#include "common/own_places.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace st = agent_bridge::settings;

// Runs the enable script from the source tree with the given arguments. Each test lists the
// variables it depends on, and a nullopt entry stands for a variable that must be absent, which
// the refusal cases rely on.
test_support::ProcessResult run_script(const std::vector<std::string>& args,
                                       std::map<std::string, std::optional<std::string>> vars) {
  return test_support::run_process((test_support::source_dir() / "scripts" / "enable-agent-bridge").string(), args,
                                   test_support::Environment{false, std::move(vars)});
}

// Reads the result back through the settings module itself, so the script's JSON must load without
// an issue and report enabled and version 1.
void expect_enabled(const fs::path& app_data) {
  const auto loaded = st::load_from(st::settings_path(app_data));
  // ASSERT stops here, so the checks below never read settings from a failed load.
  ASSERT_FALSE(loaded.issue) << loaded.issue->message;
  EXPECT_TRUE(loaded.settings.enabled);
  EXPECT_EQ(loaded.settings.version, 1u);
}

// The first run creates the missing directories and the file, then prints the file's path. A
// second run leaves an existing file untouched even when it says disabled. Only --force replaces
// it.
TEST(EnableScript, WritesIntoTheOverrideDirectoryAndKeepsAnExistingFile) {
  test_support::TempDir dir;
  const fs::path app_data = dir.path() / "new" / "data";
  auto first = run_script({}, {{"MARL_BRIDGE_APP_DATA_DIR", app_data.string()}, {"HOME", dir.path().string()}});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "Wrote " + (app_data / "agent_bridge.json").string() + " (Agent Bridge enabled).\n");
  expect_enabled(app_data);
  // With the override set, nothing is created under HOME's Library, even though HOME points into
  // the temp directory.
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
  // Exactly one entry after the replacement means no temporary or backup file was left beside the
  // settings file.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_data), fs::directory_iterator{}), 1);
}

// Under a umask that lets everyone write, what the script makes is still
// closed to other users' writes: marl-bridge would refuse it otherwise.
TEST(EnableScript, WhatItMakesIsClosedToOthersWhateverTheUmask) {
  test_support::TempDir dir;
  const fs::path app_data = dir.path() / "new" / "data";
  const fs::path script = test_support::source_dir() / "scripts" / "enable-agent-bridge";
  // The shell sets umask 000 and then execs the script passed as $0, so the script inherits the
  // permissive mask.
  auto result = test_support::run_process(
      "/bin/sh", {"-c", "umask 000 && exec \"$0\"", script.string()},
      test_support::Environment{false, {{"MARL_BRIDGE_APP_DATA_DIR", app_data.string()}, {"HOME", dir.path().string()}}});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  expect_enabled(app_data);
  // The new parent directory is checked as well as app_data, because the script created both.
  for (const fs::path& made : {dir.path() / "new", app_data, app_data / "agent_bridge.json"}) {
    EXPECT_EQ(fs::status(made).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
        << made;
  }
  // The common ownership check used on app data must accept what the script made.
  EXPECT_TRUE(common::check_own_directory(app_data));
}

// Under HOME's Library/Application Support, the script picks the primary identifier by default. It
// picks the legacy one only when that directory alone already exists; when both exist, the primary
// wins.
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
    // The override is explicitly unset, so only HOME decides the place.
    auto result = run_script({}, {{"HOME", home.path().string()}, {"MARL_BRIDGE_APP_DATA_DIR", std::nullopt}});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_enabled(support / c.chosen);
  }
}

// Missing HOME with no override exits 1 with a fixed message. A misspelt option exits 2 and prints
// usage text.
TEST(EnableScript, Refusals) {
  auto no_home = run_script({}, {{"HOME", std::nullopt}, {"MARL_BRIDGE_APP_DATA_DIR", std::nullopt}});
  EXPECT_EQ(no_home.exit_status, 1);
  EXPECT_EQ(no_home.err, "Could not locate Marl app data directory\n");
  auto bad_arg = run_script({"--forse"}, {{"MARL_BRIDGE_APP_DATA_DIR", "/nonexistent"}});
  EXPECT_EQ(bad_arg.exit_status, 2);
  EXPECT_NE(bad_arg.err.find("usage:"), std::string::npos);
}


// The launchers that the skill text names, installed with --helper: what
// doctor's inspection then finds at each place, and that a file the user
// made there is never replaced or written through.
namespace cs = agent_bridge::cli_shim;

// Lays out a fake HOME inside a temporary directory, with the default shim and command places
// under it. The fields are initialized in declaration order and each path is built from fields
// above it, so reordering them would read unset paths.
struct LauncherFixture {
  test_support::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path app_data = home / "Library" / "Application Support" / "app.marl.desktop";
  fs::path shim = app_data / "bin" / "marl-bridge";
  fs::path command = home / ".local" / "bin" / "marl-bridge";

  // Only HOME is created; the script must make every directory below it.
  LauncherFixture() { fs::create_directories(home); }

  // A file that stands in for a build's marl-bridge, in a checkout of its own.
  fs::path helper(const std::string& checkout) const {
    const fs::path path = dir.path() / checkout / "build" / "marl-bridge";
    // The stub prints its own path and its arguments, so a test can see which file ran and whether
    // the arguments arrived intact.
    test_support::write_file(path, "#!/bin/sh\necho \"ran $0 with $*\"\n");
    // owner_all gives mode 0700, so the stub can be executed by its owner.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Both overrides are unset, so the script uses the default app data place and the .local/bin
  // command place under the fake HOME.
  test_support::ProcessResult install(const fs::path& helper_path) const {
    return run_script({"--helper", helper_path.string()}, {{"HOME", home.string()},
                                                           {"MARL_BRIDGE_APP_DATA_DIR", std::nullopt},
                                                           {"MARL_BRIDGE_CLI_INSTALL_DIR", std::nullopt}});
  }

  cs::CliShimInspection inspect(const fs::path& helper_path) const {
    // The helper is canonicalized because the script records the resolved path, as both the
    // install output and the stub's $0 show.
    return cs::inspect_with_command(app_data, fs::canonical(helper_path), st::InstallRecord{}, command);
  }
};

// Used only when running as root, to give a file away to another owner.
constexpr uid_t kOtherUid = 65534;  // nobody

// Has the same text as the shim tests' launcher helper: the marker line, then an exec of the
// quoted target.
std::string managed_launcher_running(const fs::path& target) {
  return "#!/bin/sh\n# Marl-managed Agent Bridge CLI shim\nexec '" + target.string() + "' \"$@\"\n";
}

// Installs once, then checks the inspection's view, the permission bits, and a real run through
// both launchers.
TEST(EnableScript, InstallsBothLaunchersAsCurrentAndTheyRunTheHelper) {
  LauncherFixture f;
  const fs::path helper = f.helper("checkout");
  auto result = f.install(helper);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("Installed " + f.shim.string() + ", which runs " + fs::canonical(helper).string()),
            std::string::npos)
      << result.out;
  expect_enabled(f.app_data);

  const auto inspection = f.inspect(helper);
  EXPECT_EQ(inspection.shim_state, cs::CliShimArtifactState::Current);
  EXPECT_EQ(inspection.command_state, cs::CliShimArtifactState::Current);
  EXPECT_EQ(inspection.record.state, st::InstallState::Installed);
  for (const auto& launcher : {f.shim, f.command}) {
    // Masked to the permission bits, each launcher must be exactly 0755.
    EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << launcher;
  }
  // Through the plain command, the shim and on to the helper, every argument
  // kept as it was.
  auto ran = test_support::run_process(f.command.string(), {"url", "/a b/it's.md"}, test_support::Environment{});
  ASSERT_EQ(ran.exit_status, 0) << ran.err;
  // $0 equals the canonical helper path, and the argument with a space and a quote arrives as one
  // word.
  EXPECT_EQ(ran.out, "ran " + fs::canonical(helper).string() + " with url /a b/it's.md\n");
  // Nothing is left beside the launchers.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.command.parent_path()), fs::directory_iterator{}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.shim.parent_path()), fs::directory_iterator{}), 1);
}

// A second install keeps the settings but rewrites the shim to exec the new helper. Inspected
// against the first helper, the shim no longer matches its target and is ManagedStale.
TEST(EnableScript, ASecondRunFromAnotherCheckoutPointsTheLaunchersAtIt) {
  LauncherFixture f;
  const fs::path first = f.helper("first");
  const fs::path second = f.helper("second");
  ASSERT_EQ(f.install(first).exit_status, 0);
  auto again = f.install(second);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.out.find("unchanged"), std::string::npos) << again.out;  // the settings stay
  EXPECT_NE(again.out.find("Updated " + f.shim.string()), std::string::npos) << again.out;
  const auto inspection = f.inspect(second);
  EXPECT_EQ(inspection.shim_state, cs::CliShimArtifactState::Current);
  // The command still execs the shim, whose path did not change, so it stays current without being
  // rewritten.
  EXPECT_EQ(inspection.command_state, cs::CliShimArtifactState::Current);
  EXPECT_EQ(f.inspect(first).shim_state, cs::CliShimArtifactState::ManagedStale);
}

// What stands at a launcher's place before the script runs, at each of the
// two places: a managed launcher of another target is replaced; the user's
// own file, a directory, a symbolic link (even to a managed launcher) and a
// managed launcher of another user (anyone can write the marker) stay
// exactly as they were.
TEST(EnableScript, ReplacesOnlyManagedLaunchersAndNeverWritesThroughALink) {
  enum class Before { ManagedElsewhere, UsersOwn, Directory, LinkToManaged, OtherUsersManaged };
  const struct {
    Before before;
    bool replaced;
    const char* message;
  } cases[] = {
      {Before::ManagedElsewhere, true, "Updated "},
      {Before::UsersOwn, false, "it is not managed by Marl"},
      {Before::Directory, false, "it is not managed by Marl"},
      {Before::LinkToManaged, false, "it is a symbolic link"},
      {Before::OtherUsersManaged, false, "it belongs to another user"},
  };
  // Every case runs at both places, each with a fresh fixture, so leftovers at one place never
  // affect the other.
  for (const bool at_shim : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(at_shim ? "shim, " : "command, ") + c.message);
      if (c.before == Before::OtherUsersManaged && ::geteuid() != 0) continue;  // only root can give a file away
      LauncherFixture f;
      const fs::path helper = f.helper("checkout");
      const fs::path place = at_shim ? f.shim : f.command;
      // The link target lies outside both bin directories, so its content can be checked
      // afterwards to show the script did not write through the link.
      const fs::path linked = f.dir.path() / "linked-launcher";
      const std::string old_launcher = managed_launcher_running(f.dir.path() / "old" / "marl-bridge");
      const std::string users_own = "#!/bin/sh\necho mine\n";
      fs::create_directories(place.parent_path());
      switch (c.before) {
        case Before::ManagedElsewhere: test_support::write_file(place, old_launcher); break;
        case Before::UsersOwn: test_support::write_file(place, users_own); break;
        case Before::Directory: fs::create_directories(place); break;
        case Before::LinkToManaged:
          test_support::write_file(linked, old_launcher);
          fs::create_symlink(linked, place);
          break;
        case Before::OtherUsersManaged:
          test_support::write_file(place, old_launcher);
          // Hands the file to another uid; if chown fails, this case stops.
          ASSERT_EQ(::chown(place.c_str(), kOtherUid, kOtherUid), 0);
          break;
      }

      auto result = f.install(helper);
      // The script still exits 0 when it skips a place. Its output names the reason, which the
      // case's message must match.
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
      const auto inspection = f.inspect(helper);
      const auto state = at_shim ? inspection.shim_state : inspection.command_state;
      // The other launcher is installed all the same.
      if (at_shim) {
        // symlink_status is used so that a link at the command place would not pass as a regular
        // file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.command)));
      } else {
        EXPECT_EQ(inspection.shim_state, cs::CliShimArtifactState::Current);
      }
      if (c.replaced) {
        EXPECT_EQ(state, cs::CliShimArtifactState::Current);
        continue;
      }
      // Whatever is left in place must not be judged current, because it does not exec this
      // helper.
      EXPECT_NE(state, cs::CliShimArtifactState::Current);
      switch (c.before) {
        case Before::UsersOwn: EXPECT_EQ(test_support::read_file(place), users_own); break;
        // The directory must still be empty, so nothing was written into it.
        case Before::Directory: EXPECT_TRUE(fs::is_empty(place)); break;
        case Before::LinkToManaged:
          EXPECT_TRUE(fs::is_symlink(place));
          EXPECT_EQ(fs::read_symlink(place), linked);
          EXPECT_EQ(test_support::read_file(linked), old_launcher);
          break;
        case Before::OtherUsersManaged: EXPECT_EQ(test_support::read_file(place), old_launcher); break;
        // Replaced cases continue above, so this label is not reached; it keeps the switch
        // covering every enumerator.
        case Before::ManagedElsewhere: break;
      }
    }
  }
}

TEST(EnableScript, LauncherRefusals) {
  LauncherFixture f;
  auto no_helper = f.install(f.dir.path() / "nowhere" / "marl-bridge");
  EXPECT_EQ(no_helper.exit_status, 1);
  EXPECT_NE(no_helper.err.find("is not a file"), std::string::npos) << no_helper.err;
  // An empty override is an error here, whereas user_command_path turns it into a bare name.
  auto empty_dir = run_script({"--helper", f.helper("checkout").string()},
                              {{"HOME", f.home.string()}, {"MARL_BRIDGE_CLI_INSTALL_DIR", ""}});
  EXPECT_EQ(empty_dir.exit_status, 1);
  EXPECT_EQ(empty_dir.err, "MARL_BRIDGE_CLI_INSTALL_DIR is set but empty\n");
  // A line break would end the launcher's target line and run the rest.
  auto line_break = f.install(f.helper("check\nout"));
  EXPECT_EQ(line_break.exit_status, 1);
  EXPECT_NE(line_break.err.find("line break"), std::string::npos) << line_break.err;
  // Nothing was written by either.
  EXPECT_FALSE(fs::exists(f.home / "Library"));
  EXPECT_FALSE(fs::exists(f.home / ".local"));
}

}  // namespace
