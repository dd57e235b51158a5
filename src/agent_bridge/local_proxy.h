// The managed local proxy: the facts of the running bridge it would need, the
// builders of the link resolver, and read-only inspections of the proxy
// executable and of the system-wide service that the desktop app installs.
// Nothing here writes, repairs, starts or asks the service anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent_bridge/pretty_links.h"
#include "agent_bridge/settings.h"
#include "bridge/runtime/runtime.h"
#include "common/io_error.h"
#include "json/record.h"

namespace agent_bridge::local_proxy {

inline constexpr std::string_view kProxyPathVariable = "MARL_LOCAL_PROXY_PATH";
inline constexpr std::string_view kProxyFileName = "marl-local-proxy";
inline constexpr std::string_view kServiceConfigFileName = "marl-local-proxy-service.json";
inline constexpr std::string_view kSystemApplicationSupport = "/Library/Application Support";
inline constexpr std::string_view kLaunchDaemonsDir = "/Library/LaunchDaemons";
inline constexpr std::uint16_t kProxyPort = 80;

// ---- the running bridge, as a local proxy would see it --------------------

class LocalProxyRuntime {
 public:
  // Port 0 is Misconfigured; a proxy secret that is empty or white space
  // only is Unavailable. The secret is kept exactly as given.
  static std::expected<LocalProxyRuntime, pretty_links::PrettyUrlError> create(std::uint16_t port,
                                                                              std::string proxy_secret,
                                                                              bridge::runtime::BridgeRuntimeMetadata owner);
  static std::expected<LocalProxyRuntime, pretty_links::PrettyUrlError> with_app_data_dir(
      std::uint16_t port, std::string proxy_secret, bridge::runtime::BridgeRuntimeMetadata owner, std::filesystem::path app_data_dir);

  std::uint16_t port() const { return port_; }
  const std::string& proxy_secret() const { return proxy_secret_; }
  const bridge::runtime::BridgeRuntimeMetadata& owner() const { return owner_; }
  const std::optional<std::filesystem::path>& app_data_dir() const { return app_data_dir_; }

 private:
  LocalProxyRuntime(std::uint16_t port, std::string secret, bridge::runtime::BridgeRuntimeMetadata owner)
      : proxy_secret_(std::move(secret)), owner_(std::move(owner)), port_(port) {}

  std::string proxy_secret_;
  bridge::runtime::BridgeRuntimeMetadata owner_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::uint16_t port_;
};

// Whether a text consists only of Unicode white space (empty included).
bool is_blank(std::string_view text);

pretty_links::SystemPrettyLinkResolver pretty_link_resolver();
// The same resolver; the runtime is taken over and not used.
pretty_links::SystemPrettyLinkResolver pretty_link_resolver_for_runtime(LocalProxyRuntime runtime);

// The local-links record the doctor report may show in place of the stored
// one; only the route owner's state matters.
pretty_links::LocalLinksRecord setup_record(const settings::InstallRecord& route_owner,
                                            const settings::InstallRecord& trust);

// ---- inspections -----------------------------------------------------------

// The service configuration file's content.
struct ManagedProxyServiceConfig {
  std::uint32_t version = 1;
  std::string managed_by;
  std::string label;
  std::uint16_t proxy_port = kProxyPort;
  std::string runtime_config_path;
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
};

// Where the service's files live; the system-wide ones unless a test says
// otherwise.
struct ServiceLocations {
  std::filesystem::path config_file;
  std::filesystem::path launch_daemon;
};

std::string launchd_label();
ManagedProxyServiceConfig managed_proxy_service_config(const std::filesystem::path& app_data_dir);
std::filesystem::path managed_proxy_service_config_path();
std::filesystem::path managed_proxy_launch_daemon_path();
ServiceLocations default_service_locations();

// The file's content, or the finished message: "Could not read Marl local
// proxy service config: ..." or "Marl local proxy service config is invalid.".
std::expected<ManagedProxyServiceConfig, std::string> read_managed_proxy_service_config(
    const std::filesystem::path& path);

// Equal as the route owner compares them: paths by their components.
bool same_config(const ManagedProxyServiceConfig& a, const ManagedProxyServiceConfig& b);

// The candidate when it names a regular file (links followed), else `reason`.
std::expected<std::filesystem::path, std::string> require_proxy_file(const std::filesystem::path& candidate,
                                                                     std::string reason);

// MARL_LOCAL_PROXY_PATH when set (even empty; no fallback), else the running
// executable when its stem is marl-local-proxy, else its sibling
// marl-local-proxy (marl-local-proxy.exe beside an .exe).
std::expected<std::filesystem::path, std::string> resolve_proxy_binary();
std::expected<std::filesystem::path, std::string> resolve_proxy_binary_from(
    const std::optional<std::filesystem::path>& override_path,
    const std::expected<std::filesystem::path, common::IoError>& executable);

settings::InstallRecord inspect_proxy_artifact();
settings::InstallRecord proxy_artifact_record(const std::expected<std::filesystem::path, std::string>& binary);

settings::InstallRecord inspect_default_route_owner(const std::filesystem::path& app_data_dir);
// The route-owner inspection with the proxy lookup's outcome and the
// service's file locations handed in.
settings::InstallRecord inspect_route_owner(const std::filesystem::path& app_data_dir,
                                            const std::expected<std::filesystem::path, std::string>& binary,
                                            const ServiceLocations& locations);

}  // namespace agent_bridge::local_proxy

template <>
struct json::RecordTraits<agent_bridge::local_proxy::ManagedProxyServiceConfig> {
  using R = agent_bridge::local_proxy::ManagedProxyServiceConfig;
  static constexpr std::string_view name = "ManagedProxyServiceConfig";
  static constexpr auto fields = std::make_tuple(
      json::required("version", &R::version), json::required("managedBy", &R::managed_by),
      json::required("label", &R::label), json::required("proxyPort", &R::proxy_port),
      json::required("runtimeConfigPath", &R::runtime_config_path),
      json::defaulted("tlsCertPath", &R::tls_cert_path), json::defaulted("tlsKeyPath", &R::tls_key_path));
};
