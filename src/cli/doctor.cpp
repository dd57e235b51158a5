/*
 * Builds the text report of `marl-bridge doctor`. It finds the app-data directory and checks that
 * it is this user's own; only then are the settings and the discovery file read. It then asks the
 * recorded bridge for its health and inspects the helper binary, the CLI shims, the local links'
 * proxy, route owner and trust material, and PATH. Each finding becomes one line, and the lines
 * are joined at the end. Only a missing app-data directory ends the command with an error; every
 * later failure becomes a line of the report.
 */
#include "cli/doctor.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "agent_bridge/cli_shim.h"
#include "agent_bridge/installer.h"
#include "agent_bridge/local_proxy.h"
#include "agent_bridge/local_trust.h"
#include "agent_bridge/pretty_links.h"
#include "bridge/startup/discovery.h"
#include "bridge/system/port_holder.h"
#include "cli/bridge_client.h"
#include "cli/commands.h"
#include "cli/locations.h"
#include "common/constants.h"
#include "common/process_env.h"
#include "common/text.h"

namespace marl_bridge {

namespace fs = std::filesystem;
namespace settings = agent_bridge::settings;
namespace pretty_links = agent_bridge::pretty_links;

namespace {

// The discovery line where the app-data directory may not be used.
constexpr std::string_view kNotRead = "not read: the app data directory is not safe to use";

// True only when the path exists; an error from the query, such as a denied search permission, is
// swallowed and counts as not found.
bool status_query_succeeds(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string display(const fs::path& path) { return common::display(path); }

}  // namespace

// A record with version "2" and message "stale" gives "{state name} version 2 - stale"; each part
// is left out when the record lacks it.
std::string install_record_summary(const settings::InstallRecord& record) {
  std::string out(json::display_name(record.state));
  if (record.installed_version) out += " version " + *record.installed_version;
  if (record.message) out += " - " + *record.message;
  return out;
}

// Splits PATH on ':' by hand; an empty entry, from "::" or a leading or trailing colon, yields the
// bare relative path marl-bridge.
bool marl_bridge_on_path() {
  auto path = common::environment_value("PATH");
  if (!path) return false;
  std::string_view rest = *path;
  for (;;) {
    // For PATH "/a:/b", the first pass checks "/a" and drops "/a:"; the second finds no colon,
    // takes all of "/b" as the entry, checks it, and only then returns false.
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (agent_bridge::installer::names_regular_file(fs::path(std::string(entry)) / "marl-bridge")) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

CommandResult doctor() {
  // Everything the report shows is gathered first, in this order: the
  // settings, the helper, the shims, the local links' proxy and trust
  // material, the discovery file and the recorded bridge's health. Nothing
  // after the app-data directory stops the report.
  const auto app_data = default_app_data_dir();
  // Without HOME there is no directory to report on, so this is the report's one early failure.
  if (!app_data) return std::unexpected(std::string(kNoAppDataDir));
  const fs::path discovery_file = bridge::discovery::discovery_path(*app_data);
  // In a directory that another user could have written, the settings and
  // the discovery file are not read: what they say could be anyone's.
  const auto own = check_app_data_dir(*app_data);
  // When the directory fails the check, an empty LoadedSettings is used, so the settings lines
  // show its defaults rather than anything on disk.
  const settings::LoadedSettings loaded =
      own ? settings::load_from(settings::settings_path(*app_data)) : settings::LoadedSettings{};
  const auto helper = agent_bridge::installer::resolve_helper_binary();
  // The shim inspection gets the helper's path only when it resolved; otherwise it inspects
  // without one.
  const auto shim = agent_bridge::cli_shim::inspect(
      *app_data, helper ? std::optional<fs::path>(*helper) : std::nullopt, loaded.settings.cli_shim);
  const settings::InstallRecord proxy_artifact = agent_bridge::local_proxy::inspect_proxy_artifact();
  const settings::InstallRecord route_owner = agent_bridge::local_proxy::inspect_default_route_owner(*app_data);
  const settings::InstallRecord trust = agent_bridge::local_trust::inspect(*app_data);
  // The unread discovery carries kNotRead, and the health check is then never tried: its error
  // repeats the discovery error as a plain message, so the Health line says why no port was asked.
  const auto discovery = own ? load_discovery(discovery_file)
                             : std::expected<DiscoveryRecord, std::string>(std::unexpected(std::string(kNotRead)));
  const auto health = discovery ? HttpBridgeClient{}.health(discovery->port)
                                : std::expected<HealthResponse, BridgeClientError>(
                                      std::unexpected(BridgeClientError::message(discovery.error())));

  std::vector<std::string> lines;
  lines.push_back("Marl Agent Bridge Doctor");
  lines.push_back("App data: " + display(*app_data));
  // Looked up by the legacy identifier whatever directory default_app_data_dir chose, so the line
  // can say "present" while that same directory is the one in use.
  const auto legacy = default_app_data_dir_for_identifier(common::kLegacyAppIdentifier);
  lines.push_back("Legacy app data: " + (legacy && status_query_succeeds(*legacy) ? "present at " + display(*legacy)
                                                                                   : std::string("not found")));
  if (!own) lines.push_back("App data issue: " + own.error());
  lines.push_back(std::string("Settings: ") + (loaded.settings.enabled ? "enabled" : "disabled"));
  if (loaded.issue) lines.push_back("Settings issue: " + std::string(json::display_name(loaded.issue->kind)));
  lines.push_back("Helper binary: " + (helper ? display(*helper) : helper.error()));
  if (discovery) {
    lines.push_back("Discovery: port " + std::to_string(discovery->port) + " pid " +
                    std::to_string(discovery->process_id) + " " +
                    std::string(json::display_name(discovery->owner.owner_kind)) + " " +
                    discovery->owner.build_version);
  } else {
    lines.push_back("Discovery: " + discovery.error());
  }
  if (health) {
    lines.push_back("Health: " + health->status + " on port " + std::to_string(health->port) + " " +
                    std::string(json::display_name(health->owner.owner_kind)) + " " +
                    health->owner.build_version);
  } else {
    lines.push_back("Health: " + health.error().text());
  }
  // The link port's holder is looked up only when the recorded bridge listens elsewhere; an
  // unnamed holder shows as "another app".
  if (discovery && discovery->port != common::kLinkPort) {
    const auto holder = bridge::port_holder::holder_name(common::kLinkPort);
    lines.push_back("Link port: " + std::to_string(common::kLinkPort) + " is held by " + holder.value_or("another app") +
                    " \u2014 links made before won't open until it quits; the bridge takes the port back on its own");
  }
  lines.push_back("CLI shim: " + (shim.record.message ? *shim.record.message
                                                      : std::string(json::display_name(shim.record.state))));
  lines.push_back("CLI fallback: " + display(shim.shim_file) + " (" +
                  std::string(json::display_name(shim.shim_state)) + ")");
  lines.push_back("CLI command: " + (shim.command_file ? display(*shim.command_file) + " (" +
                                                             std::string(json::display_name(shim.command_state)) + ")"
                                                       : std::string("unavailable")));
  lines.push_back(std::string("CLI on PATH: ") + (marl_bridge_on_path() ? "yes" : "no"));
  if (const auto& recorded = loaded.settings.cli_shim.path) {
    // The recorded path is stale when the inspection found no path, found a different one, or the
    // recorded one still contains the legacy identifier.
    const bool stale = !shim.record.path || *shim.record.path != *recorded ||
                       recorded->find(common::kLegacyAppIdentifier) != std::string::npos;
    if (stale) lines.push_back("Recorded CLI path: " + *recorded + " (stale)");
  }
  const pretty_links::LocalLinksRecord setup = agent_bridge::local_proxy::setup_record(route_owner, trust);
  // The record worked out from the route owner and trust inspections is shown when it says
  // ActionNeeded or Disabled; in any other state the settings' own local-links record is shown
  // instead.
  const pretty_links::LocalLinksRecord& shown =
      setup.state == pretty_links::LocalLinksState::ActionNeeded || setup.state == pretty_links::LocalLinksState::Disabled
          ? setup
          : loaded.settings.local_links;
  lines.push_back("Marl local links: " + std::string(json::display_name(shown.selected_mode)) + " (" +
                  std::string(json::display_name(shown.state)) + ")");
  lines.push_back("Marl local links provider: " + std::string(json::display_name(shown.provider)));
  lines.push_back("Marl local links proxy: " + std::string(json::display_name(shown.proxy)));
  lines.push_back("Marl local links trust: " + std::string(json::display_name(shown.trust)));
  lines.push_back("Marl local proxy artifact: " + install_record_summary(proxy_artifact));
  lines.push_back("Marl local route owner: " + install_record_summary(route_owner));
  lines.push_back("Marl local trust material: " + install_record_summary(trust));
  if (shown.fallback_reason) lines.push_back("Marl local links fallback: " + *shown.fallback_reason);

  // A newline goes between lines and none after the last, as a CommandResult's text requires.
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) report.push_back('\n');
    report += lines[i];
  }
  return report;
}

}  // namespace marl_bridge
