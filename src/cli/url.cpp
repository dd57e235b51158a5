#include "cli/url.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "agent_bridge/installer.h"
#include "agent_bridge/local_proxy.h"
#include "agent_bridge/pretty_links.h"
#include "agent_bridge/settings.h"
#include "bridge/startup/discovery.h"
#include "bridge/ownership/claim.h"
#include "cli/bridge_client.h"
#include "cli/claim_lock.h"
#include "cli/commands.h"
#include "cli/helper_process.h"
#include "cli/locations.h"
#include "cli/waiting_helper.h"
#include "common/io_error.h"
#include "common/loopback_socket.h"
#include "common/process_env.h"
#include "common/text.h"
#include "file_kinds/file_kinds.h"
#include "json/value.h"

namespace marl_bridge {

namespace fs = std::filesystem;
namespace settings = agent_bridge::settings;
using common::environment_value;

namespace {

constexpr auto kHelperWait = std::chrono::seconds(5);
constexpr auto kHealthPause = std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds kProbeTimeout{50};
constexpr std::uint16_t kProbePort = 9;

std::expected<fs::path, std::string> absolute_path(const std::string& given) {
  const fs::path path(given);
  if (path.is_absolute()) return path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("Could not read current directory: " + common::IoError::from_os(ec.value()).to_string());
  return cwd / path;
}

// A short connection to 127.0.0.1:9: only "permission denied" matters, as the
// sign that an agent sandbox refuses loopback connections.
bool sandbox_refuses_loopback() {
  auto probe = common::connect_loopback(kProbePort, kProbeTimeout);
  return !probe && (probe.error() == EPERM || probe.error() == EACCES);
}

// A healthy bridge: the recorded one when it answers, else a helper started
// and waited for.
std::expected<DiscoveryRecord, std::string> find_or_start_bridge(const fs::path& app_data_dir,
                                                                 const fs::path& discovery_file) {
  const HttpBridgeClient client;
  auto found = healthy_discovery(discovery_file, client);
  if (found) return std::move(*found);
  if (found.error().is_sandbox_blocked()) return std::unexpected(found.error().text());

  // Runs that find no bridge take turns from here until the helper that one
  // of them starts has made its first claim; the next one to come in then
  // finds it answering.
  ClaimLockFile lock = take_claim_lock_to_hand_down(app_data_dir);
  found = healthy_discovery(discovery_file, client);
  if (found) return std::move(*found);
  if (found.error().is_sandbox_blocked()) return std::unexpected(found.error().text());

  (void)bridge::ownership::displace_stale_helper_owner(app_data_dir);
  if (sandbox_refuses_loopback()) return std::unexpected(sandbox_blocked_message(std::nullopt));
  // A helper that waits to claim already will serve as soon as it can;
  // another beside it would only wait as well, and stay behind.
  std::optional<HelperProcess> helper;
  std::optional<WaitingHelperReasons> waiting;
  if (auto look = look_at_waiting_helper(app_data_dir)) {
    waiting.emplace(WaitingHelperReasons{app_data_dir, std::move(look), {}});
  } else {
    auto helper_binary = agent_bridge::installer::resolve_helper_binary();
    if (!helper_binary) return std::unexpected(helper_binary.error());
    auto started = start_helper(*helper_binary, app_data_dir, lock.file ? lock.file.get() : -1);
    if (!started) return std::unexpected(started.error());
    helper = std::move(*started);
  }
  // A helper started here holds the lock now, through the descriptor it was
  // handed, until its first claim is over. Holding it here as well would
  // keep the helper's later claims (or those of the one waiting already)
  // waiting for this run to give up.
  lock = {};

  const auto deadline = std::chrono::steady_clock::now() + kHelperWait;
  std::string last_error(kNotAnswering);
  // What a helper started here writes on its standard error reaches this
  // run's while it waits; so does why the helper found waiting cannot claim.
  const auto pass_on = [&helper, &waiting](std::chrono::milliseconds wait) {
    if (helper) {
      pass_on_helper_errors(*helper, wait);
    } else if (waiting) {
      pass_on_waiting_helper_reason(*waiting, wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto healthy = healthy_discovery(discovery_file, client);
    if (healthy) {
      pass_on(std::chrono::milliseconds(0));
      return std::move(*healthy);
    }
    if (healthy.error().is_sandbox_blocked()) return std::unexpected(healthy.error().text());
    last_error = healthy.error().text();
    // A helper that has ended will not answer: no point waiting it out.
    if (helper && helper_ended(*helper)) break;
    pass_on(kHealthPause);
  }
  pass_on(std::chrono::milliseconds(0));
  return std::unexpected(last_error + "\nRun `marl-bridge doctor` for diagnostics.");
}

}  // namespace

std::string register_body(const fs::path& path, const std::optional<fs::path>& asset_root,
                          const std::string& registration_secret) {
  json::Value body = json::Value::object();
  if (asset_root) body.add("assetRoot", json::Value::of_string(common::display(*asset_root)));
  body.add("path", json::Value::of_string(common::display(path)));
  body.add("registrationSecret", json::Value::of_string(registration_secret));
  return json::write_compact(body);
}

CommandResult url_for_path(const std::string& given_path, const std::optional<std::string>& given_asset_root,
                           const fs::path& app_data_dir, const fs::path& discovery_file) {
  // The file and the asset root are checked here first, so that a path the
  // bridge would refuse costs no helper start.
  auto path = absolute_path(given_path);
  if (!path) return std::unexpected(path.error());
  if (!file_kinds::is_bridge_document(*path)) {
    return std::unexpected(std::string("Marl Bridge opens notes and data files only (Markdown, CSV, TSV, JSON, JSONL)"));
  }
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return std::unexpected("File not found: " + common::display(*path));
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("Marl Bridge does not register symlinks"));
  if (!S_ISREG(st.st_mode)) return std::unexpected("Path is not a file: " + common::display(*path));
  std::optional<fs::path> asset_root;
  if (given_asset_root) {
    auto absolute = absolute_path(*given_asset_root);
    if (!absolute) return std::unexpected(absolute.error());
    std::error_code ec;
    if (!fs::is_directory(*absolute, ec)) {
      return std::unexpected("Asset root is not a directory: " + common::display(*absolute));
    }
    asset_root = std::move(*absolute);
  }

  // Nothing in the app-data directory is read, locked, written or acted on
  // unless only this user can have put it there.
  if (auto own = check_app_data_dir(app_data_dir); !own) return std::unexpected(std::move(own.error()));

  // Only with Agent Bridge enabled in readable settings does a link get made.
  const fs::path settings_file = settings::settings_path(app_data_dir);
  {
    const settings::LoadedSettings loaded = settings::load_from(settings_file);
    if (loaded.issue) {
      return std::unexpected(std::string("Marl Agent Bridge settings need repair. Open Marl and repair Agent Bridge."));
    }
    if (!loaded.settings.enabled) {
      return std::unexpected(std::string("Enable Agent Bridge in Marl to use `marl-bridge url`."));
    }
  }

  // A healthy bridge, then the file's registration with it.
  auto record = find_or_start_bridge(app_data_dir, discovery_file);
  if (!record) return std::unexpected(record.error());
  auto answer = http_request(record->port, "POST", "/api/register",
                             register_body(*path, asset_root, record->registration_secret));
  if (!answer) return std::unexpected(answer.error().text());
  switch (answer->status) {
    case 200:
      break;
    case 403:
      return std::unexpected(
          std::string("Marl Bridge discovery is stale. Run `marl-bridge doctor` or repair Agent Bridge in Marl."));
    case 400:
      return std::unexpected(std::string("Marl Bridge rejected this path. Only local Markdown files are supported."));
    default:
      return std::unexpected("Marl Bridge registration failed with HTTP " + std::to_string(answer->status));
  }
  auto registered = json::from_text<RegisterResponse>(answer->body);
  if (!registered) return std::unexpected(std::string("Marl Bridge registration response was invalid"));

  // The printed link: on the alias host when that resolves to loopback, else
  // the direct one.
  auto runtime = agent_bridge::local_proxy::LocalProxyRuntime::with_app_data_dir(
      record->port, record->proxy_secret, record->owner, app_data_dir);
  const auto resolver = runtime ? agent_bridge::local_proxy::pretty_link_resolver_for_runtime(std::move(*runtime))
                                : agent_bridge::local_proxy::pretty_link_resolver();
  const agent_bridge::pretty_links::PrettyUrl link =
      resolver.resolve_url(record->port, registered->token, registered->url);

  // Remember the link state, only when it changed; a failed write is not
  // the caller's problem.
  settings::LoadedSettings again = settings::load_from(settings_file);
  if (!again.issue && again.settings.enabled) {
    auto local_links = agent_bridge::pretty_links::LocalLinksRecord::from_resolution(link, settings::now_millis());
    if (!(local_links == again.settings.local_links)) {
      again.settings.local_links = std::move(local_links);
      (void)settings::save_to(again.settings, settings_file);
    }
  }
  return link.url;
}

CommandResult url_command(const std::string& path, const std::optional<std::string>& asset_root) {
  const auto default_dir = default_app_data_dir();
  if (!default_dir) return std::unexpected(std::string(kNoAppDataDir));
  // An app-data override moves everything the command keeps there, not only
  // the discovery file, so that a helper started here writes its discovery
  // file where this command looks for it.
  const auto override_dir = environment_value("MARL_BRIDGE_APP_DATA_DIR");
  const fs::path app_data_dir = override_dir ? fs::path(*override_dir) : *default_dir;
  fs::path discovery_file;
  if (auto configured = environment_value("MARL_BRIDGE_DISCOVERY_PATH")) {
    discovery_file = fs::path(*configured);
  } else {
    discovery_file = bridge::discovery::discovery_path(app_data_dir);
  }
  return url_for_path(path, asset_root, app_data_dir, discovery_file);
}

}  // namespace marl_bridge
