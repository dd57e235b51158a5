/*
 * Holds the bridge facts a local proxy would need, builds the pretty-link resolver, and inspects
 * without writing the proxy executable and its system-wide launchd service. The proxy lookup uses
 * an environment override, else the running executable's stem or a sibling file.
 * inspect_route_owner takes that lookup's outcome and walks a fixed order: a failed lookup, absent
 * service files, an unreadable or differing configuration file, and a launch item lacking an
 * expected string each stop with their own record. Only passing every step gives Installed. The
 * configuration is compared against one rebuilt from the app-data directory by
 * managed_proxy_service_config.
 */
#include "agent_bridge/local_proxy.h"

#include <cstdint>
#include <vector>

#include "agent_bridge/installer.h"
#include "common/constants.h"
#include "common/files.h"
#include "common/process_env.h"
#include "common/text.h"
#include "common/paths.h"

namespace agent_bridge::local_proxy {

namespace fs = std::filesystem;
using settings::InstallRecord;
using settings::InstallState;

// ---- runtime -----------------------------------------------------------------


bool is_blank(std::string_view text) { return common::is_blank(text); }

std::expected<LocalProxyRuntime, pretty_links::PrettyUrlError> LocalProxyRuntime::create(std::uint16_t port,
                                                                                         std::string proxy_secret,
                                                                                         bridge::runtime::BridgeRuntimeMetadata owner) {
  // The port is checked before the secret, so port 0 with a blank secret reports Misconfigured.
  if (port == 0) {
    return std::unexpected(pretty_links::PrettyUrlError::misconfigured("Marl local proxy bridge port must be non-zero."));
  }
  if (is_blank(proxy_secret)) {
    return std::unexpected(pretty_links::PrettyUrlError::unavailable(
        "Marl local proxy secret is not available for this bridge runtime."));
  }
  return LocalProxyRuntime(port, std::move(proxy_secret), std::move(owner));
}

std::expected<LocalProxyRuntime, pretty_links::PrettyUrlError> LocalProxyRuntime::with_app_data_dir(
    std::uint16_t port, std::string proxy_secret, bridge::runtime::BridgeRuntimeMetadata owner, fs::path app_data_dir) {
  auto runtime = create(port, std::move(proxy_secret), std::move(owner));
  // The directory is set only on success; an error from create passes through unchanged.
  if (runtime) runtime->app_data_dir_ = std::move(app_data_dir);
  return runtime;
}

pretty_links::SystemPrettyLinkResolver pretty_link_resolver() {
  // Each call builds a fresh resolver from the shared no-port unavailable message and the system
  // host-alias verifier.
  return pretty_links::SystemPrettyLinkResolver(
      pretty_links::UnavailableNoPortProvider(std::string(pretty_links::kNoPortUnavailableMessage)),
      pretty_links::SystemHostAliasVerifier{});
}

pretty_links::SystemPrettyLinkResolver pretty_link_resolver_for_runtime(LocalProxyRuntime runtime) {
  // No provider of this build serves links without a port, so the runtime's
  // facts have no use yet; it was validated when it was made.
  static_cast<void>(runtime);
  return pretty_link_resolver();
}

pretty_links::LocalLinksRecord setup_record(const InstallRecord& route_owner, const InstallRecord& trust) {
  static_cast<void>(trust);
  using namespace pretty_links;
  // Any route-owner state other than Disabled gives Fallback with the "ready" message; proxy and
  // trust are always Unavailable, and the timestamp is taken at each call.
  const bool disabled = route_owner.state == InstallState::Disabled;
  LocalLinksRecord record;
  record.state = disabled ? LocalLinksState::Disabled : LocalLinksState::Fallback;
  record.selected_mode = LinkMode::HostAlias;
  record.provider = LinkProvider::MarlManaged;
  record.proxy = LocalProxyState::Unavailable;
  record.trust = LocalTrustState::Unavailable;
  record.updated_at = settings::now_millis();
  record.fallback_reason = std::nullopt;
  record.message = disabled ? "Available after Agent Bridge setup." : "Marl local links are ready.";
  return record;
}

// ---- locations and the service configuration ------------------------------------

std::string launchd_label() { return std::string(common::kAppIdentifier) + ".local-proxy"; }

ManagedProxyServiceConfig managed_proxy_service_config(const fs::path& app_data_dir) {
  ManagedProxyServiceConfig config;
  config.version = 1;
  config.managed_by = std::string(common::kAppIdentifier);
  config.label = launchd_label();
  config.proxy_port = kProxyPort;
  // App data /data gives /data/local-links/marl-local-proxy-runtime.json; the TLS paths stay
  // empty, so a file that sets either of them differs from the expected config.
  config.runtime_config_path = (app_data_dir / "local-links" / "marl-local-proxy-runtime.json").native();
  return config;
}

fs::path managed_proxy_service_config_path() {
  // Lies under /Library/Application Support/<identifier>, outside the app-data directory, so it
  // does not follow app_data_dir.
  return fs::path(kSystemApplicationSupport) / common::kAppIdentifier / kServiceConfigFileName;
}

// For an identifier X, the label is X.local-proxy and this gives
// /Library/LaunchDaemons/X.local-proxy.plist.
fs::path managed_proxy_launch_daemon_path() { return fs::path(kLaunchDaemonsDir) / (launchd_label() + ".plist"); }

ServiceLocations default_service_locations() {
  return ServiceLocations{managed_proxy_service_config_path(), managed_proxy_launch_daemon_path()};
}

namespace {

// Far more than the proxy's configuration holds; a larger file is not read.
constexpr std::size_t kConfigReadLimit = 1024 * 1024;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// A whole file as UTF-8 text, or the reason it is not one.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = common::read_file(path, {kConfigReadLimit});
  if (!bytes) return std::unexpected(bytes.error().to_string());
  if (!common::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return std::move(*bytes);
}

bool same_optional_path(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Both absent compare equal and exactly one absent compares unequal; present values go through
  // same_path.
  if (!a || !b) return !a && !b;
  return common::same_path(*a, *b);
}

InstallRecord record(InstallState state, std::optional<std::string> path, std::string message,
                     bool with_version = false) {
  InstallRecord out;
  out.state = state;
  out.path = std::move(path);
  if (with_version) out.installed_version = std::string(common::kBuildVersion);
  // Each record is stamped when built, and only with_version adds this build's version, which the
  // callers here ask for only on Installed results.
  out.updated_at = settings::now_millis();
  out.message = std::move(message);
  return out;
}

}  // namespace

std::expected<ManagedProxyServiceConfig, std::string> read_managed_proxy_service_config(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected("Could not read Marl local proxy service config: " + text.error());
  auto parsed = json::from_text<ManagedProxyServiceConfig>(*text);
  // The parser's own error is dropped, so every parse failure gives the same message.
  if (!parsed) return std::unexpected(std::string("Marl local proxy service config is invalid."));
  return std::move(*parsed);
}

bool same_config(const ManagedProxyServiceConfig& a, const ManagedProxyServiceConfig& b) {
  // All seven fields take part, paths through same_path and the rest exactly, so a different
  // version or port alone makes the config stale.
  return a.version == b.version && a.managed_by == b.managed_by && a.label == b.label &&
         a.proxy_port == b.proxy_port && common::same_path(a.runtime_config_path, b.runtime_config_path) &&
         same_optional_path(a.tls_cert_path, b.tls_cert_path) && same_optional_path(a.tls_key_path, b.tls_key_path);
}

// ---- the executable ------------------------------------------------------------

std::expected<fs::path, std::string> require_proxy_file(const fs::path& candidate, std::string reason) {
  if (installer::names_regular_file(candidate)) return candidate;
  return std::unexpected(std::move(reason));
}

std::expected<fs::path, std::string> resolve_proxy_binary_from(
    const std::optional<fs::path>& override_path, const std::expected<fs::path, common::IoError>& executable) {
  if (override_path) return require_proxy_file(*override_path, "Marl local proxy override is unavailable.");
  // The lookup error's detail is not included in this message.
  if (!executable) return std::unexpected(std::string("Could not inspect this Marl build."));
  // /app/marl-local-proxy.exe has stem marl-local-proxy and is used itself; a stem that is not
  // valid UTF-8 never matches.
  const std::string stem = executable->stem().native();
  if (common::is_valid_utf8(stem) && stem == kProxyFileName) {
    return require_proxy_file(*executable, "Marl local proxy artifact is missing from this Marl build.");
  }
  const std::string name = executable->filename().native();
  // /app/Marl.exe gives /app/marl-local-proxy.exe and /app/marl gives /app/marl-local-proxy.
  const bool windows_style = common::is_valid_utf8(name) && name.ends_with(".exe");
  const std::string sibling = std::string(kProxyFileName) + (windows_style ? ".exe" : "");
  return require_proxy_file(fs::path(*executable).replace_filename(sibling),
                            "Marl local proxy artifact is missing from this Marl build.");
}

std::expected<fs::path, std::string> resolve_proxy_binary() {
  // The running executable is not asked for when the variable decides.
  if (auto value = common::environment_value(kProxyPathVariable)) {
    return resolve_proxy_binary_from(fs::path(*value), fs::path{});
  }
  return resolve_proxy_binary_from(std::nullopt, common::current_executable());
}

settings::InstallRecord proxy_artifact_record(const std::expected<fs::path, std::string>& binary) {
  // A failed lookup gives NotDetected with no path and the lookup's message as text.
  if (!binary) return record(InstallState::NotDetected, std::nullopt, binary.error());
  return record(InstallState::Installed, common::display(*binary), "Marl local proxy artifact is available.", true);
}

settings::InstallRecord inspect_proxy_artifact() { return proxy_artifact_record(resolve_proxy_binary()); }

// ---- the route owner -------------------------------------------------------------

settings::InstallRecord inspect_route_owner(const fs::path& app_data_dir,
                                            const std::expected<fs::path, std::string>& binary,
                                            const ServiceLocations& locations) {
  // The proxy must be found first because the launch item is checked for its path.
  if (!binary) return record(InstallState::NotDetected, std::nullopt, binary.error());
  const ManagedProxyServiceConfig expected = managed_proxy_service_config(app_data_dir);
  // Either file being absent or not regular is reported as NotInstalled with no path, before
  // anything is read.
  if (!installer::names_regular_file(locations.launch_daemon) || !installer::names_regular_file(locations.config_file)) {
    return record(InstallState::NotInstalled, std::nullopt,
                  "Finish one-time macOS approval to hide the port in Marl local links.");
  }
  const std::string config_text = common::display(locations.config_file);
  auto config = read_managed_proxy_service_config(locations.config_file);
  // From here each failure is RepairRequired and names the file at fault: the configuration file
  // for read or compare errors, the launch item afterwards.
  if (!config) return record(InstallState::RepairRequired, config_text, config.error());
  if (!same_config(*config, expected)) {
    return record(InstallState::RepairRequired, config_text, "Marl local route owner config is stale.");
  }

  const std::string daemon_text = common::display(locations.launch_daemon);
  auto plist = read_text(locations.launch_daemon);
  if (!plist) {
    return record(InstallState::RepairRequired, daemon_text, "Could not inspect Marl local route owner: " + plist.error());
  }
  // The launch item is not parsed: it is current when it names the label, the
  // executable and the configuration file, the paths as XML writes them.
  const bool current = plist->contains(launchd_label()) && plist->contains(common::escape_xml(common::display(*binary))) &&
                       plist->contains(common::escape_xml(config_text));
  // A launch item that names an older executable path fails the second test and is stale even with
  // a matching label.
  if (!current) return record(InstallState::RepairRequired, daemon_text, "Marl local route owner launch item is stale.");
  // Installed names the launch item and carries the build version.
  return record(InstallState::Installed, daemon_text, "Marl local route owner is installed.", true);
}

settings::InstallRecord inspect_default_route_owner(const fs::path& app_data_dir) {
  // Each call resolves the proxy again and uses the system-wide locations.
  return inspect_route_owner(app_data_dir, resolve_proxy_binary(), default_service_locations());
}

}  // namespace agent_bridge::local_proxy
