/*
 * Reads and writes the settings file and converts clock times to epoch milliseconds. load_from
 * turns each failure into default settings plus a typed issue, and save_to writes a copy forced to
 * version 1.
 */
#include "agent_bridge/settings.h"

#include <chrono>

#include "common/files.h"

namespace agent_bridge::settings {

namespace fs = std::filesystem;

fs::path settings_path(const fs::path& app_data_dir) { return app_data_dir / kSettingsFileName; }

namespace {

LoadedSettings with_issue(SettingsIssueKind kind, std::string message) {
  return LoadedSettings{AgentBridgeSettings{}, SettingsIssue{std::move(message), kind}};
}

}  // namespace

LoadedSettings load_from(const fs::path& path) {
  // A missing file is the normal first-run case and gives the defaults with no issue; any other
  // read failure, including one refused by the ownership check, is ReadFailed.
  auto bytes = common::read_file(path, {.max_bytes = kSettingsReadLimit, .own_only = true});
  if (!bytes) {
    if (bytes.error().kind == common::IoErrorKind::NotFound) return LoadedSettings{};
    return with_issue(SettingsIssueKind::ReadFailed, bytes.error().to_string());
  }
  auto parsed = json::from_text<AgentBridgeSettings>(*bytes);
  if (!parsed) return with_issue(SettingsIssueKind::Malformed, std::move(parsed.error().message));
  // Checked after parsing, so a file that parses but names another version still yields the
  // defaults plus an issue.
  if (parsed->version != 1) {
    return with_issue(SettingsIssueKind::UnsupportedVersion,
                      "Unsupported Agent Bridge settings version " + std::to_string(parsed->version));
  }
  return LoadedSettings{std::move(*parsed), std::nullopt};
}

std::expected<void, common::IoError> save_to(const AgentBridgeSettings& settings, const fs::path& path) {
  // Copied so the caller's object keeps its own version while the file always says 1.
  AgentBridgeSettings copy = settings;
  copy.version = 1;
  // Never writable by group or others, whatever the umask: such a file is
  // not read back (see load_from).
  return common::replace_file(path, json::to_pretty(copy), kSettingsFileName, common::NewFileOptions{.mode = 0644});
}

std::uint64_t now_millis() { return millis_at(std::chrono::system_clock::now()); }

std::uint64_t millis_at(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // Whole seconds and leftover nanoseconds are converted apart: 1.5 s after the epoch splits into
  // 1 s and 500,000,000 ns, giving 1000 + 500 = 1500.
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace agent_bridge::settings
