/*
 * Checks where the fallback shim and the plain user command are placed, how a single launcher file
 * is classified from its text, and how the two classifications combine into an install record. A
 * managed launcher is a shell script whose text holds a marker comment and an exec of its target,
 * and the launcher helper builds that shape so the cases differ only in target or extra lines. The
 * ShimInspection fixture puts the helper path, the plain command and the app data inside one
 * temporary directory and calls inspect_with_command, so most tests never depend on the real HOME.
 * Tests that change the environment use ScopedEnv, which restores each variable when its scope
 * ends.
 */
#include "agent_bridge/cli_shim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace cs = agent_bridge::cli_shim;
using agent_bridge::settings::InstallRecord;
using agent_bridge::settings::InstallState;
using State = cs::CliShimArtifactState;

// Classification matches this text case-sensitively, so any change here must match the code under
// test; the marker_wrong_case case shows that a lowercased copy makes a file unmanaged.
constexpr const char* kMarker = "# Marl-managed Agent Bridge CLI shim";

// For target /t and no extra lines, this yields three lines: the shebang, the marker, and exec
// '/t' "$@". The quotes keep a target with spaces as one word, and "$@" passes every argument
// through unchanged.
std::string launcher(const fs::path& target, const std::string& extra = "") {
  return "#!/bin/sh\n" + std::string(kMarker) + "\n" + extra + "exec '" + target.string() + "' \"$@\"\n";
}

TEST(ShimPaths, ShimAndUserCommand) {
  // The shim's place depends only on the app data directory: it always sits in its bin
  // subdirectory.
  EXPECT_EQ(cs::shim_path("/data"), fs::path("/data/bin/marl-bridge"));
  {
    // The install-dir override wins even though HOME is also set.
    test_support::ScopedEnv dir("MARL_BRIDGE_CLI_INSTALL_DIR", "/opt/bin");
    test_support::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(cs::user_command_path(), fs::path("/opt/bin/marl-bridge"));
  }
  {
    // An empty override is not treated as unset. It yields a bare relative file name rather than a
    // path under HOME.
    test_support::ScopedEnv dir("MARL_BRIDGE_CLI_INSTALL_DIR", "");
    EXPECT_EQ(cs::user_command_path(), fs::path("marl-bridge"));
  }
  {
    // With the override unset, the command goes to .local/bin under HOME.
    test_support::ScopedEnv dir("MARL_BRIDGE_CLI_INSTALL_DIR", std::nullopt);
    test_support::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(cs::user_command_path(), fs::path("/home/u/.local/bin/marl-bridge"));
  }
  // These guards stay active until the end of the test. With neither variable set there is no
  // place for the command, so the optional result is empty.
  test_support::ScopedEnv dir("MARL_BRIDGE_CLI_INSTALL_DIR", std::nullopt);
  test_support::ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(cs::user_command_path());
}

// The table shows the rules. The marker makes a file managed. A managed file is stale if it
// contains the legacy identifier string anywhere, or if it lacks the expected target text. The
// target test is a substring check, so a longer path that starts with the target still counts as
// current. With no expected target, or an empty one, any managed file without the legacy
// identifier is current.
TEST(ShimFile, InspectPathTable) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "App" / "marl-bridge";
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<fs::path> expected;
    State state;
  } cases[] = {
      {"missing", std::nullopt, target, State::Missing},
      {"current", launcher(target), target, State::Current},
      {"marker_mid_file", "#!/bin/sh\necho hi # Marl-managed Agent Bridge CLI shim here\n" + target.string(), target,
       State::Current},
      {"no_marker_names_target", "#!/bin/sh\nexec " + target.string() + "\n", target, State::Unmanaged},
      {"marker_wrong_case", "# marl-managed agent bridge cli shim\n" + target.string(), target, State::Unmanaged},
      {"legacy_identifier", launcher(target, "# from app.marl.notes\n"), target, State::ManagedStale},
      {"other_target", launcher("/elsewhere/marl-bridge"), target, State::ManagedStale},
      {"target_is_prefix", launcher(target.string() + "-longer"), target, State::Current},
      {"no_expected_target", launcher("/anything"), std::nullopt, State::Current},
      {"legacy_without_target", launcher("/x", "app.marl.notes"), std::nullopt, State::ManagedStale},
      {"empty_target", launcher("/x"), fs::path(""), State::Current},
  };
  for (const auto& c : cases) {
    // Each case gets its own file named after it, so no case sees another's content. A case
    // without content leaves its path absent, which is how the missing case is produced.
    const fs::path file = dir.path() / (std::string(c.name) + ".sh");
    if (c.content) test_support::write_file(file, *c.content);
    const auto result = cs::inspect_path(file, c.expected);
    EXPECT_EQ(result.state, c.state) << c.name;
    // No classification in this table sets a message; messages appear for read failures, tested
    // next.
    EXPECT_FALSE(result.message) << c.name;
  }
}

// A path that cannot be read as text is ReadFailed, and its message carries the OS or decoding
// error text. A dangling link counts as Missing rather than as a failure. A link to a managed
// launcher is judged by the file it points to.
TEST(ShimFile, UnreadableFilesAndLinks) {
  test_support::TempDir dir;
  const fs::path directory = dir.path() / "is-a-dir";
  fs::create_directories(directory);
  const auto as_dir = cs::inspect_path(directory, std::nullopt);
  EXPECT_EQ(as_dir.state, State::ReadFailed);
  EXPECT_EQ(as_dir.message, "Could not read " + directory.string() + ": Is a directory (os error 21)");

  const fs::path binary = dir.path() / "binary";
  // The marker comes first, so the file would look managed if it could be read. The trailing bytes
  // make the content invalid as UTF-8, so the read fails before any classification happens.
  test_support::write_file(binary, std::string(kMarker) + "\xff\xfe");
  const auto not_text = cs::inspect_path(binary, std::nullopt);
  EXPECT_EQ(not_text.state, State::ReadFailed);
  EXPECT_EQ(not_text.message, "Could not read " + binary.string() + ": stream did not contain valid UTF-8");

  const fs::path dangling = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "nowhere", dangling);
  EXPECT_EQ(cs::inspect_path(dangling, std::nullopt).state, State::Missing);

  const fs::path link = dir.path() / "link";
  test_support::write_file(dir.path() / "real", launcher("/t"));
  fs::create_symlink(dir.path() / "real", link);
  EXPECT_EQ(cs::inspect_path(link, fs::path("/t")).state, State::Current);
}

// The helper path is never created. Only its text is written into the shim, so these tests check
// launcher text, not whether the helper exists.
class ShimInspection : public ::testing::Test {
 protected:
  ShimInspection() : helper_(dir_.path() / "Marl.app" / "marl-bridge"), command_(dir_.path() / "ubin" / "marl-bridge") {
    app_data_ = dir_.path() / "data";
  }
  fs::path shim() const { return cs::shim_path(app_data_); }
  void write_shim(const std::string& text) const { test_support::write_file(shim(), text); }
  void write_command(const std::string& text) const { test_support::write_file(command_, text); }
  // Passes the fixture's command path directly instead of resolving it from the environment. An
  // empty stored record is the default.
  cs::CliShimInspection inspect(const InstallRecord& stored = {}) const {
    return cs::inspect_with_command(app_data_, helper_, stored, command_);
  }

  test_support::TempDir dir_;
  fs::path helper_;
  fs::path command_;
  fs::path app_data_;
};

// When both launchers are current, the record points at the plain command and keeps the stored
// updated_at. It does not keep the stored version: the stored record says 0.1.0, yet the result
// says 0.2.0.
TEST_F(ShimInspection, BothCurrentIsInstalledAtThePlainCommand) {
  write_shim(launcher(helper_));
  write_command(launcher(shim()));
  InstallRecord stored;
  stored.updated_at = 77;
  stored.installed_version = "0.1.0";
  const auto result = inspect(stored);
  EXPECT_EQ(result.shim_state, State::Current);
  EXPECT_EQ(result.command_state, State::Current);
  EXPECT_EQ(result.record.state, InstallState::Installed);
  EXPECT_EQ(result.record.path, command_.string());
  EXPECT_EQ(result.record.installed_version, "0.2.0");
  EXPECT_FALSE(result.record.message);
  EXPECT_EQ(result.record.updated_at, 77u);
  EXPECT_FALSE(result.command_conflict);
  // A default stored record has no timestamp, and the inspection does not add one.
  EXPECT_EQ(inspect().record.updated_at, std::nullopt);
}

// Every case needs repair, and the message and path show which launcher failed. A shim problem
// points the record at the shim. A command problem points it at the plain command, except a
// missing command, which leaves it at the shim. Only the two foreign cases flag a conflict. The
// stored path /somewhere/else is never kept here.
TEST_F(ShimInspection, RecordTable) {
  enum Content { None, Current, Stale, Foreign, NamesHelperOnly };
  const struct {
    const char* name;
    Content shim;
    Content command;
    const char* message;
    bool at_command;  // the record's path: the plain command, else the shim
    bool conflict;
  } cases[] = {
      {"shim_missing", None, None, "Marl-managed fallback CLI shim is missing.", false, false},
      {"shim_stale", Stale, Current, "Marl-managed fallback CLI shim points at an old Marl install.", false, false},
      {"shim_foreign", Foreign, Foreign, "Marl-managed fallback CLI path is not managed by Marl.", false, true},
      {"command_missing", Current, None,
       "Plain marl-bridge command is missing. Agents can use the fallback shim until Agent Bridge is repaired.", false,
       false},
      {"command_stale", Current, Stale, "Plain marl-bridge command points at an old Marl install.", true, false},
      {"command_names_helper_only", Current, NamesHelperOnly, "Plain marl-bridge command points at an old Marl install.",
       true, false},
      {"command_foreign", Current, Foreign, "Plain marl-bridge command already exists and is not managed by Marl.", true,
       true},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's files out of the next.
    test_support::TempDir fresh;
    const fs::path data = fresh.path() / "data";
    const fs::path command = fresh.path() / "ubin" / "marl-bridge";
    const fs::path shim = cs::shim_path(data);
    // The shim's target is the helper and the command's target is the shim. NamesHelperOnly makes
    // the command exec the helper directly, skipping the shim, and that still counts as stale.
    // Stale means a launcher with the legacy identifier line; Foreign means a script without the
    // marker.
    auto content = [&](Content k, const fs::path& target) -> std::optional<std::string> {
      switch (k) {
        case None: return std::nullopt;
        case Current: return launcher(target);
        case Stale: return launcher(target, "# app.marl.notes\n");
        case Foreign: return "#!/bin/sh\nexec something\n";
        case NamesHelperOnly: return launcher(helper_);
      }
      // Not reached for any enumerator; it keeps every path of the lambda returning a value.
      return std::nullopt;
    };
    if (auto text = content(c.shim, helper_)) test_support::write_file(shim, *text);
    if (auto text = content(c.command, shim)) test_support::write_file(command, *text);
    InstallRecord stored;
    stored.installed_version = "0.1.9";
    stored.path = "/somewhere/else";
    const auto result = cs::inspect_with_command(data, helper_, stored, command);
    EXPECT_EQ(result.record.state, InstallState::RepairRequired) << c.name;
    EXPECT_EQ(result.record.message, c.message) << c.name;
    EXPECT_EQ(result.record.path, (c.at_command ? command : shim).string()) << c.name;
    // The stored version survives only in the shim's own failures.
    const bool shim_failure = c.shim != Current;
    EXPECT_EQ(result.record.installed_version, shim_failure ? std::optional<std::string>("0.1.9") : std::nullopt)
        << c.name;
    EXPECT_EQ(result.command_conflict, c.conflict) << c.name;
  }
}

// A directory at either place cannot be read. The OS text reaches both shim_message and
// record.message unchanged.
TEST_F(ShimInspection, ReadFailuresCarryTheirMessage) {
  fs::create_directories(shim());
  const auto shim_failed = inspect();
  EXPECT_EQ(shim_failed.shim_state, State::ReadFailed);
  const std::string expected = "Could not read " + shim().string() + ": Is a directory (os error 21)";
  EXPECT_EQ(shim_failed.shim_message, expected);
  EXPECT_EQ(shim_failed.record.message, expected);

  // fs::remove deletes the empty directory made above, so the shim can then be written as a file.
  // Once the shim is fine, a failing command moves the record's path to the command.
  fs::remove(shim());
  write_shim(launcher(helper_));
  fs::create_directories(command_);
  const auto command_failed = inspect();
  EXPECT_EQ(command_failed.command_state, State::ReadFailed);
  EXPECT_EQ(command_failed.record.message, "Could not read " + command_.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(command_failed.record.path, command_.string());
}

// Here inspect resolves the command path itself. With no HOME and no override, there is no command
// path. That counts as Unavailable, not as a conflict, and the message gains the same fallback
// note that a missing command gets.
TEST_F(ShimInspection, NoUserBinDirectory) {
  write_shim(launcher(helper_));
  test_support::ScopedEnv dir("MARL_BRIDGE_CLI_INSTALL_DIR", std::nullopt);
  test_support::ScopedEnv home("HOME", std::nullopt);
  const auto result = cs::inspect(app_data_, helper_, InstallRecord{});
  EXPECT_FALSE(result.command_file);
  EXPECT_EQ(result.command_state, State::Unavailable);
  EXPECT_EQ(result.command_message, "Could not locate a user-local bin directory.");
  EXPECT_FALSE(result.command_conflict);
  EXPECT_EQ(result.record.state, InstallState::RepairRequired);
  EXPECT_EQ(result.record.path, shim().string());
  EXPECT_EQ(result.record.message,
            "Could not locate a user-local bin directory. Agents can use the fallback shim until Agent Bridge is "
            "repaired.");
}

// With no helper given, the shim's target is not compared against anything, so a shim pointing at
// an old place is still current.
TEST_F(ShimInspection, WithoutHelperAnyManagedShimIsCurrent) {
  write_shim(launcher("/old/place/marl-bridge"));
  write_command(launcher(shim()));
  const auto result = cs::inspect_with_command(app_data_, std::nullopt, InstallRecord{}, command_);
  EXPECT_EQ(result.shim_state, State::Current);
  EXPECT_EQ(result.record.state, InstallState::Installed);
}

// This stored path lies under the legacy identifier. Unlike /somewhere/else in RecordTable, it is
// kept, together with its version, while the shim is missing. Once the shim exists and only the
// command is missing, both are replaced by the shim path and an empty version.
TEST_F(ShimInspection, StoredLegacyPathIsKeptOnlyForShimFailures) {
  InstallRecord stored;
  stored.path = "/Users/u/Library/Application Support/app.marl.notes/bin/marl-bridge";
  stored.installed_version = "0.1.0";
  const auto shim_missing = inspect(stored);
  EXPECT_EQ(shim_missing.record.path, stored.path);
  EXPECT_EQ(shim_missing.record.installed_version, "0.1.0");

  write_shim(launcher(helper_));
  const auto command_missing = inspect(stored);
  EXPECT_EQ(command_missing.record.path, shim().string());
  EXPECT_FALSE(command_missing.record.installed_version);
}

// Every value's name in the doctor report, byte for byte.
TEST(ShimNames, DisplayNames) {
  // Each of the six states used in these tests must map to exactly its own spelling.
  const std::pair<State, std::string_view> cases[] = {{State::Current, "Current"},
                                                      {State::Missing, "Missing"},
                                                      {State::ManagedStale, "ManagedStale"},
                                                      {State::Unmanaged, "Unmanaged"},
                                                      {State::ReadFailed, "ReadFailed"},
                                                      {State::Unavailable, "Unavailable"}};
  for (const auto& [state, name] : cases) EXPECT_EQ(json::display_name(state), name);
}

}  // namespace
