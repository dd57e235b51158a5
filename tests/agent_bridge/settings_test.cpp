/*
 * Checks how the bridge's settings are found, read, written and named, each test on a fresh
 * temporary directory. Reading turns the file into settings plus an optional issue: a missing file
 * gives defaults with no issue, and any bad content gives all defaults with an issue whose kind
 * and exact message are checked. Writing is checked byte for byte against the indented layout,
 * through a temporary sibling file that must not outlive a successful save or be followed when it
 * is a link. The last tests cover the millisecond clock and the names the doctor report prints.
 */
#include "agent_bridge/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using agent_bridge::settings::AgentBridgeSettings;
using agent_bridge::settings::AgentClient;
using agent_bridge::settings::ClientInstallRecord;
using agent_bridge::settings::InstallState;
using agent_bridge::settings::SettingsIssueKind;
using agent_bridge::settings::load_from;
using agent_bridge::settings::save_to;
using agent_bridge::settings::settings_path;
namespace pl = agent_bridge::pretty_links;

// The smallest file the tests treat as valid. It is also the old content that a failed save must
// leave untouched, and the base that the trailing-text case appends to.
constexpr const char* kRequiredOnly =
    R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":true})";

// What save_to writes for the default settings, byte for byte.
constexpr const char* kDefaultText = R"({
  "version": 1,
  "enabled": false,
  "startAtLogin": false,
  "backgroundHelperMigrated": false,
  "onboardingSeen": false,
  "setupCompletedAt": null,
  "lastSetupAttemptedAt": null,
  "loginItem": {
    "state": "notInstalled",
    "path": null,
    "installedVersion": null,
    "updatedAt": null,
    "message": null
  },
  "cliShim": {
    "state": "notInstalled",
    "path": null,
    "installedVersion": null,
    "updatedAt": null,
    "message": null
  },
  "localLinks": {
    "state": "fallback",
    "selectedMode": "directLoopback",
    "provider": "directLoopback",
    "proxy": "unknown",
    "trust": "unknown",
    "updatedAt": null,
    "fallbackReason": null,
    "message": "Marl local links use the best available local URL."
  },
  "localProxy": {
    "state": "notInstalled",
    "path": null,
    "installedVersion": null,
    "updatedAt": null,
    "message": null
  },
  "localTrust": {
    "state": "notInstalled",
    "path": null,
    "installedVersion": null,
    "updatedAt": null,
    "message": null
  },
  "prettyUrl": {
    "state": "notInstalled",
    "path": null,
    "installedVersion": null,
    "updatedAt": null,
    "message": null
  },
  "clients": []
})";

class SettingsFile : public ::testing::Test {
 protected:
  // The fixture's directory is made anew for each test, so every test starts with no settings
  // file.
  fs::path file() const { return settings_path(dir_.path()); }
  void write(const std::string& text) const { test_support::write_file(file(), text); }
  test_support::TempDir dir_;
};

TEST_F(SettingsFile, PathIsTheFileNameInTheAppDataDirectory) {
  EXPECT_EQ(settings_path("/a/b"), fs::path("/a/b/agent_bridge.json"));
}

// A missing file is the normal first run, so it is not reported, unlike a directory at the same
// path.
TEST_F(SettingsFile, MissingFileGivesDefaultsWithoutIssue) {
  const auto loaded = load_from(file());
  EXPECT_FALSE(loaded.issue);
  EXPECT_EQ(loaded.settings, AgentBridgeSettings{});
  EXPECT_FALSE(loaded.settings.enabled);
  EXPECT_EQ(loaded.settings.version, 1u);
}

// Only the four keys are present; every optional field must come out as its default, and "enabled"
// must still read true.
TEST_F(SettingsFile, RequiredKeysAloneTakeEveryDefault) {
  write(kRequiredOnly);
  const auto loaded = load_from(file());
  ASSERT_FALSE(loaded.issue) << loaded.issue->message;
  const auto& s = loaded.settings;
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.onboarding_seen);
  EXPECT_FALSE(s.background_helper_migrated);
  EXPECT_FALSE(s.setup_completed_at);
  EXPECT_FALSE(s.last_setup_attempted_at);
  // The five install records share one type, and each must equal a default-built record.
  for (const auto* record : {&s.login_item, &s.cli_shim, &s.local_proxy, &s.local_trust, &s.pretty_url}) {
    EXPECT_EQ(*record, agent_bridge::settings::InstallRecord{});
  }
  EXPECT_EQ(s.local_links, pl::LocalLinksRecord::default_record());
  EXPECT_EQ(s.local_links.message, "Marl local links use the best available local URL.");
  EXPECT_TRUE(s.clients.empty());
}

TEST_F(SettingsFile, FullRecordsRead) {
  write(R"({"version":1,"enabled":true,"startAtLogin":true,"backgroundHelperMigrated":true,"onboardingSeen":false,
    "setupCompletedAt":1700000000123,"lastSetupAttemptedAt":null,
    "cliShim":{"state":"repairRequired","path":"/x/bin/marl-bridge","installedVersion":"0.1.0","updatedAt":5,"message":"m"},
    "localLinks":{"state":"ready","selectedMode":"noPortHttps","provider":"portlessCompatibility","proxy":"ready",
                  "trust":"needsUserAction","updatedAt":9,"fallbackReason":"why"},
    "clients":[{"client":"claude","state":"installed","path":"/p","templateVersion":"3"},{"client":"cursor","state":"disabled"}]})");
  const auto loaded = load_from(file());
  ASSERT_FALSE(loaded.issue) << loaded.issue->message;
  const auto& s = loaded.settings;
  // The stamp is larger than 32 bits, so this checks that it is read as a full 64-bit value.
  EXPECT_EQ(s.setup_completed_at, 1700000000123u);
  EXPECT_EQ(s.cli_shim.state, InstallState::RepairRequired);
  EXPECT_EQ(s.cli_shim.installed_version, "0.1.0");
  EXPECT_EQ(s.local_links.selected_mode, pl::LinkMode::NoPortHttp);
  EXPECT_EQ(s.local_links.trust, pl::LocalTrustState::NeedsUserAction);
  EXPECT_EQ(s.local_links.fallback_reason, "why");
  // A stored record without a message has none: the default is not filled in.
  EXPECT_FALSE(s.local_links.message);
  ASSERT_EQ(s.clients.size(), 2u);
  EXPECT_EQ(s.clients[0].client, AgentClient::Claude);
  EXPECT_EQ(s.clients[0].template_version, "3");
  EXPECT_EQ(s.clients[1].state, InstallState::Disabled);
}

// One bad-file case: name becomes the test's name suffix, and kind and message must both match
// exactly, column numbers included.
struct IssueCase {
  const char* name;
  std::string text;
  SettingsIssueKind kind;
  std::string message;
};

class SettingsIssues : public ::testing::TestWithParam<IssueCase> {};

TEST_P(SettingsIssues, DefaultsWithTheIssue) {
  const IssueCase& c = GetParam();
  test_support::TempDir dir;
  test_support::write_file(settings_path(dir.path()), c.text);
  const auto loaded = load_from(settings_path(dir.path()));
  ASSERT_TRUE(loaded.issue);
  EXPECT_EQ(loaded.issue->kind, c.kind);
  EXPECT_EQ(loaded.issue->message, c.message);
  // Nothing is kept from a file that fails, even fields that parsed before the fault.
  EXPECT_EQ(loaded.settings, AgentBridgeSettings{});
  EXPECT_FALSE(loaded.settings.enabled);
}

// Version 2 parses but is UnsupportedVersion, while a version too large for 32 bits is Malformed.
// State and client names must be the lower-camel spellings, so the display name "Installed" is
// rejected. A present but null record is an error rather than a default, and stamps must be
// non-negative integers.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsIssues,
    ::testing::Values(
        IssueCase{"empty", "", SettingsIssueKind::Malformed, "EOF while parsing a value at line 1 column 0"},
        IssueCase{"array", "[]", SettingsIssueKind::Malformed,
                  "invalid length 0, expected struct AgentBridgeSettings with 14 elements at line 1 column 2"},
        IssueCase{"not_json", "hello", SettingsIssueKind::Malformed, "expected value at line 1 column 1"},
        IssueCase{"unsupported_version",
                  R"({"version":2,"enabled":true,"startAtLogin":false,"onboardingSeen":false})",
                  SettingsIssueKind::UnsupportedVersion, "Unsupported Agent Bridge settings version 2"},
        IssueCase{"version_beyond_u32", R"({"version":4294967296,"enabled":true})", SettingsIssueKind::Malformed,
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        IssueCase{"missing_enabled", R"({"version":1,"startAtLogin":false,"onboardingSeen":false})",
                  SettingsIssueKind::Malformed, "missing field `enabled` at line 1 column 57"},
        IssueCase{"duplicate_version", R"({"version":1,"version":1,"enabled":true})", SettingsIssueKind::Malformed,
                  "duplicate field `version` at line 1 column 22"},
        IssueCase{"display_name_for_state",
                  R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":false,"cliShim":{"state":"Installed"}})",
                  SettingsIssueKind::Malformed,
                  "unknown variant `Installed`, expected one of `notInstalled`, `installed`, `notDetected`, "
                  "`repairRequired`, `disabled` at line 1 column 102"},
        IssueCase{"unknown_client",
                  R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":false,"clients":[{"client":"Codex","state":"installed"}]})",
                  SettingsIssueKind::Malformed,
                  "unknown variant `Codex`, expected one of `codex`, `claude`, `cursor` at line 1 column 100"},
        IssueCase{"unknown_link_mode",
                  R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":false,"localLinks":{"state":"ready","selectedMode":"noPort"}})",
                  SettingsIssueKind::Malformed,
                  "unknown variant `noPort`, expected one of `noPortHttp`, `noPortHttps`, `hostAlias`, "
                  "`directLoopback` at line 1 column 125"},
        IssueCase{"null_record",
                  R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":false,"loginItem":null})",
                  SettingsIssueKind::Malformed,
                  "invalid type: null, expected struct InstallRecord at line 1 column 88"},
        IssueCase{"negative_time_stamp",
                  R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":false,"setupCompletedAt":-1})",
                  SettingsIssueKind::Malformed, "invalid value: integer `-1`, expected u64 at line 1 column 93"},
        IssueCase{"fractional_time_stamp",
                  R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":false,"setupCompletedAt":1.5})",
                  SettingsIssueKind::Malformed,
                  "invalid type: floating point `1.5`, expected u64 at line 1 column 94"},
        IssueCase{"trailing_text", std::string(kRequiredOnly) + " x", SettingsIssueKind::Malformed,
                  "trailing characters at line 1 column 73"}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory at the file's path fails at read time, and the message is the operating system's
// text.
TEST_F(SettingsFile, DirectoryInPlaceOfTheFileIsReadFailed) {
  fs::create_directories(file());
  const auto loaded = load_from(file());
  ASSERT_TRUE(loaded.issue);
  EXPECT_EQ(loaded.issue->kind, SettingsIssueKind::ReadFailed);
  EXPECT_EQ(loaded.issue->message, "Is a directory (os error 21)");
}

TEST_F(SettingsFile, WritesTheIndentedLayoutByteForByte) {
  ASSERT_TRUE(save_to(AgentBridgeSettings{}, file()));
  EXPECT_EQ(test_support::read_file(file()), kDefaultText);
}

// The version field is ignored on save: 7 in memory is written as 1, so the file always loads
// again without an issue.
TEST_F(SettingsFile, WritingCreatesDirectoriesAndForcesVersionOne) {
  const fs::path nested = dir_.path() / "a" / "b" / "agent_bridge.json";
  AgentBridgeSettings settings;
  settings.version = 7;
  settings.enabled = true;
  ASSERT_TRUE(save_to(settings, nested));
  const std::string text = test_support::read_file(nested);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n")) << text;
  const auto loaded = load_from(nested);
  ASSERT_FALSE(loaded.issue);
  EXPECT_TRUE(loaded.settings.enabled);
  // Success removes the temporary sibling named after the file plus ".tmp".
  EXPECT_FALSE(fs::exists(nested.parent_path() / "agent_bridge.json.tmp"));
}

// Unknown keys at any depth are dropped on save. The largest 64-bit unsigned stamp survives
// exactly, and a second load equals the first.
TEST_F(SettingsFile, RoundTripKeepsKnownValuesAndDropsUnknownKeys) {
  write(R"({"version":1,"enabled":true,"startAtLogin":true,"onboardingSeen":true,"futureKey":{"a":[1,2]},
    "localLinks":{"state":"ready","selectedMode":"noPortHttps","provider":"marlManaged","proxy":"ready","trust":"trusted","extra":1},
    "clients":[{"client":"codex","state":"installed","updatedAt":18446744073709551615}]})");
  const auto loaded = load_from(file());
  ASSERT_FALSE(loaded.issue) << loaded.issue->message;
  ASSERT_TRUE(save_to(loaded.settings, file()));
  const std::string text = test_support::read_file(file());
  EXPECT_EQ(text.find("futureKey"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The mode read from "noPortHttps" is written back under the spelling "noPortHttp".
  EXPECT_NE(text.find("\"selectedMode\": \"noPortHttp\","), std::string::npos) << text;
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
  const auto again = load_from(file());
  ASSERT_FALSE(again.issue);
  EXPECT_EQ(again.settings, loaded.settings);
}

TEST_F(SettingsFile, FailedWriteLeavesTheOldFile) {
  write(kRequiredOnly);
  // A directory where the temporary file must go makes the write fail.
  fs::create_directories(dir_.path() / "agent_bridge.json.tmp" / "x");
  // The save reports failure instead of throwing, and the rename never happens, so the old bytes
  // stay.
  EXPECT_FALSE(save_to(AgentBridgeSettings{}, file()));
  EXPECT_EQ(test_support::read_file(file()), kRequiredOnly);
}

// A link left at the temporary name is replaced rather than written through, so the file it points
// to keeps "keep".
TEST_F(SettingsFile, LeftoverLinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path outside = dir_.path() / "outside.txt";
  test_support::write_file(outside, "keep");
  fs::create_symlink(outside, dir_.path() / "agent_bridge.json.tmp");
  ASSERT_TRUE(save_to(AgentBridgeSettings{}, file()));
  EXPECT_EQ(test_support::read_file(outside), "keep");
  EXPECT_EQ(test_support::read_file(file()), kDefaultText);
}

TEST(SettingsClock, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  using agent_bridge::settings::millis_at;
  const system_clock::time_point epoch{};
  // Times before the epoch clamp to 0, even one nanosecond before.
  EXPECT_EQ(millis_at(epoch - seconds(1)), 0u);
  EXPECT_EQ(millis_at(epoch - nanoseconds(1)), 0u);
  // Milliseconds are truncated, not rounded: 1 s plus 999,999,999 ns is 1999 ms, not 2000.
  EXPECT_EQ(millis_at(epoch + seconds(1) + duration_cast<system_clock::duration>(nanoseconds(999'999'999))), 1999u);
  const auto now = agent_bridge::settings::now_millis();
  // Only checks that the value is in milliseconds, not seconds; a seconds count would be far below
  // this bound.
  EXPECT_GT(now, 1'600'000'000'000u);
}

// Every value's name in the doctor report, byte for byte.
TEST(SettingsNames, DisplayNames) {
  using json::display_name;
  // Display names use the capitalised enumerator spelling, which the settings reader rejects as a
  // state value.
  const std::pair<InstallState, std::string_view> states[] = {{InstallState::NotInstalled, "NotInstalled"},
                                                              {InstallState::Installed, "Installed"},
                                                              {InstallState::NotDetected, "NotDetected"},
                                                              {InstallState::RepairRequired, "RepairRequired"},
                                                              {InstallState::Disabled, "Disabled"}};
  for (const auto& [state, name] : states) EXPECT_EQ(display_name(state), name);
  // Each of the three issue kinds has its own display name.
  const std::pair<SettingsIssueKind, std::string_view> issues[] = {
      {SettingsIssueKind::Malformed, "Malformed"},
      {SettingsIssueKind::UnsupportedVersion, "UnsupportedVersion"},
      {SettingsIssueKind::ReadFailed, "ReadFailed"}};
  for (const auto& [kind, name] : issues) EXPECT_EQ(display_name(kind), name);
}

}  // namespace
