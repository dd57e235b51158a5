/*
 * Checks the local proxy parts: a runtime built from a port and a secret, the setup record derived
 * from install states, finding the proxy executable, and inspecting the route owner. The route
 * owner is made of a JSON service config and a launch daemon plist. Failures come back as typed
 * errors or as InstallRecord states with fixed messages, and the tests pin those messages exactly.
 * The RouteOwner fixture puts both service files and the proxy at temporary paths containing a
 * space and an ampersand, so both path comparison and XML escaping are exercised.
 */
#include "agent_bridge/local_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/text.h"
#include "support/scoped_env.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace lp = agent_bridge::local_proxy;
namespace pl = agent_bridge::pretty_links;
using agent_bridge::settings::InstallRecord;
using agent_bridge::settings::InstallState;

// Owner metadata shared by the runtime tests. Its version string equals the one the artifact and
// route-owner records report below.
const bridge::runtime::BridgeRuntimeMetadata kOwner{bridge::runtime::BridgeOwnerKind::BackgroundHelper, "Marl background bridge", "0.2.0"};

// The port is checked first, so a zero port reports Misconfigured even with a blank secret. Next,
// a secret that is empty or only white space is Unavailable. Any other secret is kept exactly,
// surrounding spaces included, as the " x " case shows.
TEST(LocalProxyRuntime, ChecksPortThenSecret) {
  const struct {
    std::uint16_t port;
    std::string secret;
    std::optional<pl::PrettyUrlError::Kind> error;
    const char* message;
  } cases[] = {
      {0, "   ", pl::PrettyUrlError::Kind::Misconfigured, "Marl local proxy bridge port must be non-zero."},
      {0, "secret", pl::PrettyUrlError::Kind::Misconfigured, "Marl local proxy bridge port must be non-zero."},
      {9898, "", pl::PrettyUrlError::Kind::Unavailable,
       "Marl local proxy secret is not available for this bridge runtime."},
      {9898, "   ", pl::PrettyUrlError::Kind::Unavailable,
       "Marl local proxy secret is not available for this bridge runtime."},
      {9898, "\t\n\xC2\xA0\xE3\x80\x80", pl::PrettyUrlError::Kind::Unavailable,
       "Marl local proxy secret is not available for this bridge runtime."},
      {9898, " x ", std::nullopt, ""},
      {9898, "\xE2\x80\x8B", std::nullopt, ""},  // a zero-width space is not white space
      {1, "abc", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto runtime = lp::LocalProxyRuntime::with_app_data_dir(c.port, c.secret, kOwner, "/data");
    if (c.error) {
      ASSERT_FALSE(runtime) << c.port << " '" << c.secret << "'";
      EXPECT_EQ(runtime.error().kind, *c.error);
      EXPECT_EQ(runtime.error().to_string(), c.message);
    } else {
      ASSERT_TRUE(runtime) << c.port << " '" << c.secret << "'";
      EXPECT_EQ(runtime->proxy_secret(), c.secret);
      EXPECT_EQ(runtime->port(), c.port);
      EXPECT_EQ(runtime->owner(), kOwner);
      EXPECT_EQ(runtime->app_data_dir(), fs::path("/data"));
    }
  }
  // create leaves the app data directory unset; with_app_data_dir is the way to give one.
  auto plain = lp::LocalProxyRuntime::create(9898, "s", kOwner);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->app_data_dir());
}

TEST(LocalProxyRuntime, ResolverForRuntimeBehavesLikeThePlainOne) {
  auto runtime = lp::LocalProxyRuntime::create(9898, "s", kOwner);
  ASSERT_TRUE(runtime);
  // The runtime is moved into the resolver, so it must not be used after this line.
  const auto with_runtime = lp::pretty_link_resolver_for_runtime(std::move(*runtime));
  const auto plain = lp::pretty_link_resolver();
  EXPECT_EQ(with_runtime.resolve_url(9898, "t", "http://127.0.0.1:9898/d/t"),
            plain.resolve_url(9898, "t", "http://127.0.0.1:9898/d/t"));
}

// Only the first record's state matters. Disabled gives a disabled record with the setup note,
// RepairRequired still gives Fallback, and a default or installed trust record changes nothing.
TEST(SetupRecord, OnlyTheRouteOwnerStateMatters) {
  InstallRecord disabled;
  disabled.state = InstallState::Disabled;
  InstallRecord repair;
  repair.state = InstallState::RepairRequired;
  InstallRecord trusted;
  trusted.state = InstallState::Installed;
  // Taken before any call, so each updated_at can be shown to be set during this test.
  const auto before = agent_bridge::settings::now_millis();
  for (const auto& trust : {InstallRecord{}, trusted}) {
    const auto off = lp::setup_record(disabled, trust);
    EXPECT_EQ(off.state, pl::LocalLinksState::Disabled);
    EXPECT_EQ(off.message, "Available after Agent Bridge setup.");
    const auto on = lp::setup_record(repair, trust);
    EXPECT_EQ(on.state, pl::LocalLinksState::Fallback);
    EXPECT_EQ(on.message, "Marl local links are ready.");
    for (const auto& r : {off, on}) {
      EXPECT_EQ(r.selected_mode, pl::LinkMode::HostAlias);
      EXPECT_EQ(r.provider, pl::LinkProvider::MarlManaged);
      EXPECT_EQ(r.proxy, pl::LocalProxyState::Unavailable);
      EXPECT_EQ(r.trust, pl::LocalTrustState::Unavailable);
      EXPECT_FALSE(r.fallback_reason);
      ASSERT_TRUE(r.updated_at);
      EXPECT_GE(*r.updated_at, before);
    }
  }
}

// ---- the executable --------------------------------------------------------

class ProxyBinary : public ::testing::Test {
 protected:
  // Writes placeholder content; lookups only need a regular file at the path.
  fs::path touch(const std::string& name) const {
    const fs::path p = dir_.path() / name;
    test_support::write_file(p, "binary");
    return p;
  }
  test_support::TempDir dir_;
};

// The proxy is found beside the executable, carrying a .exe suffix exactly when the executable has
// one. Alternatively it is the executable itself when the executable's stem is marl-local-proxy,
// whatever its extension.
TEST_F(ProxyBinary, FoundBesideOrAsTheRunningExecutable) {
  const struct {
    const char* executable;
    const char* sibling;  // created beside it; nullptr for none
    const char* expected;  // nullptr: missing
  } cases[] = {
      {"marl-bridge", "marl-local-proxy", "marl-local-proxy"},
      {"tool.exe", "marl-local-proxy.exe", "marl-local-proxy.exe"},
      {"tool.exe", "marl-local-proxy", nullptr},
      {"tool", "marl-local-proxy.exe", nullptr},
      {"tool", nullptr, nullptr},
      {"marl-local-proxy.bin", nullptr, "marl-local-proxy.bin"},
      {"marl-local-proxy", nullptr, "marl-local-proxy"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path exe = dir.path() / c.executable;
    test_support::write_file(exe, "x");
    if (c.sibling != nullptr) test_support::write_file(dir.path() / c.sibling, "x");
    const auto found = lp::resolve_proxy_binary_from(std::nullopt, exe);
    if (c.expected != nullptr) {
      ASSERT_TRUE(found) << c.executable << ": " << found.error();
      EXPECT_EQ(*found, dir.path() / c.expected);
    } else {
      ASSERT_FALSE(found) << c.executable;
      EXPECT_EQ(found.error(), "Marl local proxy artifact is missing from this Marl build.");
    }
  }
}

// An override is used alone. A directory fails even though a proxy sits beside exe, an empty path
// fails too, and a regular file is returned unchanged.
TEST_F(ProxyBinary, OverrideDecidesWithoutFallback) {
  const fs::path exe = touch("marl-bridge");
  touch("marl-local-proxy");
  const auto directory = lp::resolve_proxy_binary_from(dir_.path(), exe);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Marl local proxy override is unavailable.");
  const auto empty = lp::resolve_proxy_binary_from(fs::path(""), exe);
  ASSERT_FALSE(empty);
  const fs::path elsewhere = touch("proxy-elsewhere");
  EXPECT_EQ(lp::resolve_proxy_binary_from(elsewhere, exe), elsewhere);
}

// With the executable unknown, the error is a fixed text rather than the OS message.
TEST_F(ProxyBinary, ExecutableUnknown) {
  const auto found = lp::resolve_proxy_binary_from(
      std::nullopt, std::unexpected(common::IoError::from_os(ENOENT)));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Could not inspect this Marl build.");
}

// inspect_proxy_artifact reads MARL_LOCAL_PROXY_PATH. An unusable override gives NotDetected, with
// no path or version but still a timestamp.
TEST_F(ProxyBinary, ArtifactRecordsThroughTheEnvironment) {
  {
    test_support::ScopedEnv env("MARL_LOCAL_PROXY_PATH", dir_.path().string());
    const auto record = lp::inspect_proxy_artifact();
    EXPECT_EQ(record.state, InstallState::NotDetected);
    EXPECT_FALSE(record.path);
    EXPECT_FALSE(record.installed_version);
    EXPECT_EQ(record.message, "Marl local proxy override is unavailable.");
    EXPECT_TRUE(record.updated_at);
  }
  const fs::path proxy = touch("marl-local-proxy");
  test_support::ScopedEnv env("MARL_LOCAL_PROXY_PATH", proxy.string());
  const auto record = lp::inspect_proxy_artifact();
  EXPECT_EQ(record.state, InstallState::Installed);
  EXPECT_EQ(record.path, proxy.string());
  // The file holds only placeholder text, so the version does not come from the file.
  EXPECT_EQ(record.installed_version, "0.2.0");
  EXPECT_EQ(record.message, "Marl local proxy artifact is available.");
}

// ---- the route owner -------------------------------------------------------

class RouteOwner : public ::testing::Test {
 protected:
  // The space and the ampersand in these paths check that the plist is compared with XML escaping
  // applied to each path.
  RouteOwner() {
    app_data_ = dir_.path() / "app data";
    proxy_ = dir_.path() / "bin & co" / "marl-local-proxy";
    test_support::write_file(proxy_, "binary");
    locations_ = {dir_.path() / "system" / "marl-local-proxy-service.json",
                  dir_.path() / "daemons" / "app.marl.desktop.local-proxy.plist"};
  }

  // Builds the config the inspector expects for app_data_. extra is spliced in before the closing
  // brace, and a non-empty runtime replaces the default runtime config path.
  std::string config_json(const std::string& extra = "", const std::string& runtime = "") const {
    const std::string runtime_path =
        runtime.empty() ? (app_data_ / "local-links" / "marl-local-proxy-runtime.json").string() : runtime;
    return R"({"version":1,"managedBy":"app.marl.desktop","label":"app.marl.desktop.local-proxy","proxyPort":80,)"
           R"("runtimeConfigPath":")" + runtime_path + "\"" + extra + "}";
  }

  // A minimal plist carrying the label and both paths, each escaped for XML; the inspector
  // compares these as text.
  std::string plist() const {
    return "<?xml version=\"1.0\"?>\n<plist><dict><key>Label</key><string>app.marl.desktop.local-proxy</string>"
           "<array><string>" + common::escape_xml(proxy_.string()) + "</string><string>" +
           common::escape_xml(locations_.config_file.string()) + "</string></array></dict></plist>\n";
  }

  void install(const std::string& config, const std::string& daemon) const {
    test_support::write_file(locations_.config_file, config);
    test_support::write_file(locations_.launch_daemon, daemon);
  }

  // Inspects the fixture's locations rather than the system ones.
  InstallRecord inspect() const { return lp::inspect_route_owner(app_data_, proxy_, locations_); }

  test_support::TempDir dir_;
  fs::path app_data_;
  fs::path proxy_;
  lp::ServiceLocations locations_;
};

// The record points at the launch daemon and reports the same version as kOwner.
TEST_F(RouteOwner, InstalledWhenEverythingMatches) {
  install(config_json(), plist());
  const auto record = inspect();
  EXPECT_EQ(record.state, InstallState::Installed);
  EXPECT_EQ(record.path, locations_.launch_daemon.string());
  EXPECT_EQ(record.installed_version, "0.2.0");
  EXPECT_EQ(record.message, "Marl local route owner is installed.");
  EXPECT_TRUE(record.updated_at);
}

// The proxy lookup error becomes the record's message even though both service files match, and
// the record carries no path.
TEST_F(RouteOwner, MissingExecutableIsCheckedFirst) {
  install(config_json(), plist());
  const auto record = lp::inspect_route_owner(app_data_, std::unexpected(std::string("Marl local proxy artifact is missing from this Marl build.")), locations_);
  EXPECT_EQ(record.state, InstallState::NotDetected);
  EXPECT_FALSE(record.path);
  EXPECT_EQ(record.message, "Marl local proxy artifact is missing from this Marl build.");
}

TEST_F(RouteOwner, EitherServiceFileMissingNeedsApproval) {
  // which is 0 for neither file, 1 for the config only, and 2 for the plist only; every case
  // leaves the service not installed.
  for (int which = 0; which < 3; ++which) {
    test_support::TempDir fresh;
    lp::ServiceLocations places{fresh.path() / "c.json", fresh.path() / "d.plist"};
    if (which == 1) test_support::write_file(places.config_file, config_json());
    if (which == 2) test_support::write_file(places.launch_daemon, plist());
    const auto record = lp::inspect_route_owner(app_data_, proxy_, places);
    EXPECT_EQ(record.state, InstallState::NotInstalled) << which;
    EXPECT_FALSE(record.path);
    EXPECT_FALSE(record.installed_version);
    EXPECT_EQ(record.message, "Finish one-time macOS approval to hide the port in Marl local links.");
  }
}

// A config that fails to parse is invalid, and a read failure carries the decode text. A config
// that parses but differs in port, version, runtime path, either TLS path or label case is stale.
// Every case points the record at the config file and drops the version.
TEST_F(RouteOwner, ConfigProblems) {
  const std::string cfg = locations_.config_file.string();
  const struct {
    const char* name;
    std::string config;
    const char* message;
  } cases[] = {
      {"empty_object", "{}", "Marl local proxy service config is invalid."},
      {"trailing", config_json() + " {}", "Marl local proxy service config is invalid."},
      {"port_out_of_range", config_json().replace(config_json().find("80"), 2, "65536"),
       "Marl local proxy service config is invalid."},
      {"not_utf8", "{\"x\":\"\xff\"}",
       "Could not read Marl local proxy service config: stream did not contain valid UTF-8"},
      {"port_8080", config_json().replace(config_json().find("80"), 2, "8080"), "Marl local route owner config is stale."},
      {"version_2", config_json().replace(config_json().find("\"version\":1"), 11, "\"version\":2"),
       "Marl local route owner config is stale."},
      {"other_app_data", config_json("", "/elsewhere/local-links/marl-local-proxy-runtime.json"),
       "Marl local route owner config is stale."},
      {"tls_cert_given", config_json(R"(,"tlsCertPath":"/c.pem")"), "Marl local route owner config is stale."},
      {"tls_key_given", config_json(R"(,"tlsKeyPath":"/k.pem")"), "Marl local route owner config is stale."},
      {"label_case", config_json().replace(config_json().find("app.marl.desktop.local-proxy"), 4, "App."),
       "Marl local route owner config is stale."},
  };
  for (const auto& c : cases) {
    install(c.config, plist());
    const auto record = inspect();
    EXPECT_EQ(record.state, InstallState::RepairRequired) << c.name;
    EXPECT_EQ(record.path, cfg) << c.name;
    EXPECT_FALSE(record.installed_version) << c.name;
    EXPECT_EQ(record.message, c.message) << c.name;
  }
}

TEST_F(RouteOwner, UnreadableConfigCarriesTheSystemText) {
  fs::create_directories(locations_.config_file);
  test_support::write_file(locations_.launch_daemon, plist());
  // A directory is not a regular file: the service counts as not installed.
  EXPECT_EQ(inspect().state, InstallState::NotInstalled);

  // Reading the config directly still reports the OS error, which inspection does not surface for
  // a directory.
  const auto read = lp::read_managed_proxy_service_config(locations_.config_file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Could not read Marl local proxy service config: Is a directory (os error 21)");
}

// Matching is by meaning rather than by text. Explicit null TLS paths, unknown keys, another key
// order, a doubled slash or a trailing slash in the runtime path all still count as installed.
TEST_F(RouteOwner, EquivalentConfigsStillMatch) {
  const std::string runtime = (app_data_ / "local-links" / "marl-local-proxy-runtime.json").string();
  std::string doubled = runtime;
  // Turns the slash before local-links into two slashes.
  doubled.replace(doubled.find("/local-links"), 1, "//");
  const std::string cases[] = {
      config_json(R"(,"tlsCertPath":null,"tlsKeyPath":null,"unknownKey":[1,{"a":2}])"),
      config_json("", doubled),
      config_json("", runtime + "/"),
      R"({"proxyPort":80,"runtimeConfigPath":")" + runtime +
          R"(","label":"app.marl.desktop.local-proxy","managedBy":"app.marl.desktop","version":1})",
  };
  for (const auto& config : cases) {
    install(config, plist());
    EXPECT_EQ(inspect().state, InstallState::Installed) << config;
  }
}

// The plist is checked as text: each expected string must appear, escaped for XML. So an unescaped
// ampersand makes the item stale, while the label is still found inside a longer word. A file that
// is not UTF-8 text is RepairRequired with the decode error. Every case points at the launch
// daemon.
TEST_F(RouteOwner, LaunchItemChecks) {
  const std::string daemon = locations_.launch_daemon.string();
  const std::string good = plist();
  std::string raw_ampersand = good;
  // 12 is the length of the escaped segment "bin &amp; co", which is replaced by its raw form.
  raw_ampersand.replace(raw_ampersand.find("bin &amp; co"), 12, "bin & co");
  std::string no_config = good;
  no_config.replace(no_config.find(common::escape_xml(locations_.config_file.string())),
                    locations_.config_file.string().size(), "/other");
  const struct {
    const char* name;
    std::string daemon;
    InstallState state;
    const char* message;
  } cases[] = {
      {"raw_ampersand", raw_ampersand, InstallState::RepairRequired, "Marl local route owner launch item is stale."},
      {"no_label", "<string>" + common::escape_xml(proxy_.string()) + common::escape_xml(locations_.config_file.string()),
       InstallState::RepairRequired, "Marl local route owner launch item is stale."},
      {"no_config", no_config, InstallState::RepairRequired, "Marl local route owner launch item is stale."},
      {"label_inside_a_word", "xxapp.marl.desktop.local-proxyyy " + common::escape_xml(proxy_.string()) + " " +
                                  common::escape_xml(locations_.config_file.string()),
       InstallState::Installed, "Marl local route owner is installed."},
      {"binary_plist", "bplist00\xff\xfe", InstallState::RepairRequired,
       "Could not inspect Marl local route owner: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    install(config_json(), c.daemon);
    const auto record = inspect();
    EXPECT_EQ(record.state, c.state) << c.name;
    EXPECT_EQ(record.path, daemon) << c.name;
    EXPECT_EQ(record.message, c.message) << c.name;
  }
}

// Checks the fixed system locations and the expected config built from an app data path.
TEST(RouteOwnerDefaults, SystemLocationsAndExpectedConfig) {
  EXPECT_EQ(lp::managed_proxy_launch_daemon_path(), fs::path("/Library/LaunchDaemons/app.marl.desktop.local-proxy.plist"));
  EXPECT_EQ(lp::managed_proxy_service_config_path(),
            fs::path("/Library/Application Support/app.marl.desktop/marl-local-proxy-service.json"));
  const auto config = lp::managed_proxy_service_config("/u/data");
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.managed_by, "app.marl.desktop");
  EXPECT_EQ(config.label, "app.marl.desktop.local-proxy");
  EXPECT_EQ(config.proxy_port, 80);
  EXPECT_EQ(config.runtime_config_path, "/u/data/local-links/marl-local-proxy-runtime.json");
  EXPECT_FALSE(config.tls_cert_path);
  EXPECT_FALSE(config.tls_key_path);
  // Neither system file exists on this machine: never "disabled".
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "marl-local-proxy", "x");
  test_support::ScopedEnv env("MARL_LOCAL_PROXY_PATH", (dir.path() / "marl-local-proxy").string());
  // Asserted only when the system launch daemon file is absent, so the result does not depend on
  // what is installed on the machine.
  if (!fs::exists(lp::managed_proxy_launch_daemon_path())) {
    EXPECT_EQ(lp::inspect_default_route_owner(dir.path()).state, InstallState::NotInstalled);
  }
}

}  // namespace
