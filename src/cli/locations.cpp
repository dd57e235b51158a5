/*
 * Works out where the program's files live: the per-user app-data directory under HOME, the
 * browser assets, and whether the app-data directory and its settings file are this user's own.
 * default_app_data_dir prefers the current identifier's directory, moves to the legacy one only
 * when that exists and the current one does not, and otherwise returns the current one even when
 * absent. default_asset_dir tries an explicit environment setting, then places next to the
 * executable, then the working directory.
 */
#include "cli/locations.h"

#include <system_error>

#include "agent_bridge/settings.h"
#include "common/constants.h"
#include "common/own_places.h"
#include "common/process_env.h"
#include "common/text.h"

namespace marl_bridge {

namespace fs = std::filesystem;
using common::environment_value;

std::optional<fs::path> default_app_data_dir_for_identifier(std::string_view identifier) {
  auto home = environment_value("HOME");
  // A set but empty HOME gives the relative path Library/Application Support/{identifier}.
  if (!home) return std::nullopt;
  return fs::path(*home) / "Library" / "Application Support" / std::string(identifier);
}

std::optional<fs::path> default_app_data_dir() {
  auto primary = default_app_data_dir_for_identifier(common::kAppIdentifier);
  if (!primary) return std::nullopt;
  std::error_code ec;
  // An error from the query counts as absent, so an unreadable current directory sends the choice
  // to the legacy one.
  if (fs::exists(*primary, ec)) return primary;
  auto legacy = default_app_data_dir_for_identifier(common::kLegacyAppIdentifier);
  if (legacy && fs::exists(*legacy, ec)) return legacy;
  return primary;
}

namespace {
bool holds_browser_app(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}
}  // namespace

std::expected<fs::path, std::string> default_asset_dir() {
  // A set MARL_BRIDGE_ASSET_DIR decides alone: when it lacks index.html no other place is tried.
  if (auto configured = environment_value("MARL_BRIDGE_ASSET_DIR")) {
    const fs::path dir(*configured);
    if (holds_browser_app(dir)) return dir;
    return std::unexpected("Marl Bridge asset directory is missing the browser app (index.html): " +
                           common::display(dir));
  }
  auto executable = common::current_executable();
  if (!executable) return std::unexpected("Could not locate current executable: " + executable.error().to_string());
  const fs::path executable_dir = executable->parent_path();
  if (!executable_dir.empty()) {
    // For /opt/x/MacOS/marl-bridge this checks /opt/x/MacOS/assets, then
    // /opt/x/Resources/bridge-assets.
    if (holds_browser_app(executable_dir / "assets")) return executable_dir / "assets";
    const fs::path bundle_contents = executable_dir.parent_path();
    // For an executable at "/marl-bridge" the directory "/" has no relative part, so the bundle
    // step is skipped.
    if (executable_dir.has_relative_path() && !bundle_contents.empty()) {
      const fs::path resources = bundle_contents / "Resources" / "bridge-assets";
      if (holds_browser_app(resources)) return resources;
    }
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec && holds_browser_app(cwd / "dist")) return cwd / "dist";
  return std::unexpected(std::string("Could not locate Marl Bridge browser assets"));
}

// The settings file is checked only once the directory passes; the message shows the absolute path
// when it can be made, else the path as given.
std::expected<void, std::string> check_app_data_dir(const fs::path& app_data_dir) {
  auto own = common::check_own_directory(app_data_dir);
  if (own) own = common::check_own_file(agent_bridge::settings::settings_path(app_data_dir));
  if (own) return {};
  std::error_code ec;
  const fs::path shown = fs::absolute(app_data_dir, ec);
  return std::unexpected("Marl app data directory " + common::display(ec ? app_data_dir : shown) +
                         " is not safe to use: " + own.error().what() + ". " + own.error().fix());
}

bridge::runtime::BridgeRuntimeMetadata helper_metadata() { return bridge::runtime::background_helper_metadata(); }

}  // namespace marl_bridge
