// The Agent Bridge settings file, agent_bridge.json, shared with the desktop
// app. The app writes it when the user sets up or repairs Agent Bridge; this
// program reads it and writes it back only to refresh the local-links record.
//
// Loading never fails: a missing file gives the default settings, and every
// other problem gives the default settings (so Agent Bridge counts as
// disabled) together with an issue for the user. Keys this program does not
// know are dropped the next time it writes the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_bridge/pretty_links.h"
#include "common/io_error.h"
#include "json/record.h"

namespace agent_bridge::settings {

inline constexpr std::string_view kSettingsFileName = "agent_bridge.json";
// Far more than any settings file holds; a larger one is not read.
inline constexpr std::size_t kSettingsReadLimit = 1024 * 1024;

enum class InstallState : std::uint8_t { NotInstalled, Installed, NotDetected, RepairRequired, Disabled };
enum class AgentClient : std::uint8_t { Codex, Claude, Cursor };
enum class SettingsIssueKind : std::uint8_t { Malformed, UnsupportedVersion, ReadFailed };

// The status of one installable or inspectable piece. A value-initialised
// record is the empty record: not installed, nothing else known.
struct InstallRecord {
  InstallState state = InstallState::NotInstalled;
  std::optional<std::string> path;
  std::optional<std::string> installed_version;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> message;

  bool operator==(const InstallRecord&) const = default;
};

struct ClientInstallRecord {
  AgentClient client = AgentClient::Codex;
  InstallState state = InstallState::NotInstalled;
  std::optional<std::string> path;
  std::optional<std::string> template_version;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> message;

  bool operator==(const ClientInstallRecord&) const = default;
};

// A value-initialised object is the default settings.
struct AgentBridgeSettings {
  std::uint32_t version = 1;
  bool enabled = false;
  bool start_at_login = false;
  bool background_helper_migrated = false;
  bool onboarding_seen = false;
  std::optional<std::uint64_t> setup_completed_at;
  std::optional<std::uint64_t> last_setup_attempted_at;
  InstallRecord login_item;
  InstallRecord cli_shim;
  pretty_links::LocalLinksRecord local_links;
  InstallRecord local_proxy;
  InstallRecord local_trust;
  InstallRecord pretty_url;
  std::vector<ClientInstallRecord> clients;

  bool operator==(const AgentBridgeSettings&) const = default;
};

struct SettingsIssue {
  std::string message;
  SettingsIssueKind kind = SettingsIssueKind::Malformed;
};

// When `issue` is present, `settings` holds the defaults.
struct LoadedSettings {
  AgentBridgeSettings settings;
  std::optional<SettingsIssue> issue;
};

// The app-data directory joined with agent_bridge.json.
std::filesystem::path settings_path(const std::filesystem::path& app_data_dir);

// A file that is not the effective user's own, or that group or others may
// write, is not read: a ReadFailed issue.
LoadedSettings load_from(const std::filesystem::path& path);

// Replaces the file whole (temporary file beside it, then a rename), as
// indented JSON with every key written and version 1, whatever `settings`
// says, with mode 0644 less the umask. The first failing step's error is
// returned unchanged.
std::expected<void, common::IoError> save_to(const AgentBridgeSettings& settings, const std::filesystem::path& path);

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_millis();
std::uint64_t millis_at(std::chrono::system_clock::time_point time);

}  // namespace agent_bridge::settings

template <>
struct json::EnumTraits<agent_bridge::settings::InstallState> {
  using E = agent_bridge::settings::InstallState;
  static constexpr std::string_view name = "InstallState";
  static constexpr std::array<std::pair<E, std::string_view>, 5> names{{{E::NotInstalled, "notInstalled"},
                                                                        {E::Installed, "installed"},
                                                                        {E::NotDetected, "notDetected"},
                                                                        {E::RepairRequired, "repairRequired"},
                                                                        {E::Disabled, "disabled"}}};
};

// Never stored: its names are those of the doctor report, upper-cased from
// these (json::display_name).
template <>
struct json::EnumTraits<agent_bridge::settings::SettingsIssueKind> {
  using E = agent_bridge::settings::SettingsIssueKind;
  static constexpr std::string_view name = "SettingsIssueKind";
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{
      {{E::Malformed, "malformed"}, {E::UnsupportedVersion, "unsupportedVersion"}, {E::ReadFailed, "readFailed"}}};
};

template <>
struct json::EnumTraits<agent_bridge::settings::AgentClient> {
  using E = agent_bridge::settings::AgentClient;
  static constexpr std::string_view name = "AgentClient";
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{
      {{E::Codex, "codex"}, {E::Claude, "claude"}, {E::Cursor, "cursor"}}};
};

template <>
struct json::RecordTraits<agent_bridge::settings::InstallRecord> {
  using R = agent_bridge::settings::InstallRecord;
  static constexpr std::string_view name = "InstallRecord";
  static constexpr auto fields = std::make_tuple(
      json::required("state", &R::state), json::defaulted("path", &R::path),
      json::defaulted("installedVersion", &R::installed_version), json::defaulted("updatedAt", &R::updated_at),
      json::defaulted("message", &R::message));
};

template <>
struct json::RecordTraits<agent_bridge::settings::ClientInstallRecord> {
  using R = agent_bridge::settings::ClientInstallRecord;
  static constexpr std::string_view name = "ClientInstallRecord";
  static constexpr auto fields = std::make_tuple(
      json::required("client", &R::client), json::required("state", &R::state), json::defaulted("path", &R::path),
      json::defaulted("templateVersion", &R::template_version), json::defaulted("updatedAt", &R::updated_at),
      json::defaulted("message", &R::message));
};

template <>
struct json::RecordTraits<agent_bridge::settings::AgentBridgeSettings> {
  using R = agent_bridge::settings::AgentBridgeSettings;
  static constexpr std::string_view name = "AgentBridgeSettings";
  static constexpr auto fields = std::make_tuple(
      json::required("version", &R::version), json::required("enabled", &R::enabled),
      json::required("startAtLogin", &R::start_at_login),
      json::defaulted("backgroundHelperMigrated", &R::background_helper_migrated),
      json::required("onboardingSeen", &R::onboarding_seen),
      json::defaulted("setupCompletedAt", &R::setup_completed_at),
      json::defaulted("lastSetupAttemptedAt", &R::last_setup_attempted_at),
      json::defaulted("loginItem", &R::login_item), json::defaulted("cliShim", &R::cli_shim),
      json::defaulted("localLinks", &R::local_links, &agent_bridge::pretty_links::LocalLinksRecord::default_record),
      json::defaulted("localProxy", &R::local_proxy), json::defaulted("localTrust", &R::local_trust),
      json::defaulted("prettyUrl", &R::pretty_url), json::defaulted("clients", &R::clients));
};
