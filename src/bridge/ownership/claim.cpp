#include "bridge/ownership/claim.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "bridge/startup/binding.h"
#include "bridge/secrets/secrets.h"
#include "bridge/system/helper_identity.h"
#include "common/child_process.h"
#include "common/constants.h"
#include "common/loopback_socket.h"
#include "common/text.h"
#include "common/log.h"

namespace bridge::ownership {

namespace {

namespace fs = std::filesystem;

// A health answer is a few hundred bytes. A peer that keeps sending, however
// slowly, must not hold the claim loop for ever.
constexpr common::ExchangeLimits kHealthProbeLimits{.connect_timeout = std::chrono::milliseconds(400),
                                                    .read_write_timeout = std::chrono::seconds(1),
                                                    .answer_limit = 64 * 1024,
                                                    .answer_deadline = std::chrono::seconds(3)};

}  // namespace

std::string health_request_text(std::string_view nonce, std::uint16_t port) {
  return "GET /health?nonce=" + std::string(nonce) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

bool answer_proves_owner(std::string_view answer, std::string_view proxy_secret, std::string_view nonce) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const std::string_view head = answer.substr(0, head_end);
  // Only the status line is looked at; the body is taken as it stands, with
  // no content length or transfer coding interpreted.
  const std::string_view body = answer.substr(head_end + 4);
  if (head.empty()) return false;
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  if (status_line.find(" 200 ") == std::string_view::npos) return false;

  auto probe = json::from_text<HealthProbe>(body);
  if (!probe) return false;
  return probe->status == "ok" && probe->version == 1 && probe->proof &&
         constant_time_equal(*probe->proof, owner_proof(proxy_secret, nonce));
}

bool is_genuine_healthy_owner(const discovery::DiscoveryRecord& record) {
  auto nonce = random_secret();
  if (!nonce) return false;

  // Any failure of the exchange (no answer, a stall, an answer too long or
  // too slow to be a health answer) proves nothing.
  auto answer = common::loopback_exchange(record.port, health_request_text(*nonce, record.port), kHealthProbeLimits);
  if (!answer || !common::is_valid_utf8(*answer)) return false;
  return answer_proves_owner(*answer, record.proxy_secret, *nonce);
}

std::expected<OwnershipClaim, BridgeStartError> try_claim_ownership(
    fs::path app_data_dir, BridgeConfig config, std::shared_ptr<const http::BridgeAssetProvider> assets,
    runtime::BridgeRuntimeMetadata owner) {
  const fs::path discovery_file = discovery::discovery_path(app_data_dir);

  // A genuine owner keeps the bridge, whatever port it is on.
  if (auto recorded = discovery::load_from(discovery_file); recorded && is_genuine_healthy_owner(*recorded)) {
    return AlreadyOwned{std::move(*recorded)};
  }

  auto preferred = try_bind_preferred(config);
  if (!preferred) return std::unexpected(BridgeStartError::listener(std::move(preferred.error())));
  if (*preferred) {
    auto handle = serve_on_listeners(std::move(**preferred), app_data_dir, std::move(assets), std::move(owner));
    if (!handle) return std::unexpected(std::move(handle.error()));
    return Claimed{std::move(*handle)};
  }

  // The preferred port is taken. Its holder may be an owner that wrote its
  // discovery file after the first look; only then is it left alone.
  if (auto recorded = discovery::load_from(discovery_file);
      recorded && recorded->port == config.preferred_port && is_genuine_healthy_owner(*recorded)) {
    return AlreadyOwned{std::move(*recorded)};
  }

  auto fallback = bind_fallback(config);
  if (!fallback) return std::unexpected(BridgeStartError::listener(std::move(fallback.error())));
  auto handle = serve_on_listeners(std::move(*fallback), app_data_dir, std::move(assets), std::move(owner));
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto started = handle->reclaim_preferred_port(std::move(config)); !started) {
    // The bridge serves on its fallback port and stays claimed; it only
    // will not move back to the preferred port in this run.
    common::write_log_line("[marl] bridge could not start its port-reclaim thread: " + started.error().to_string());
  }
  return Claimed{std::move(*handle)};
}

bool displace_stale_helper_owner(const fs::path& app_data_dir) {
  return displace_stale_helper_owner_using(app_data_dir, "/bin/kill");
}

bool displace_stale_helper_owner_using(const fs::path& app_data_dir, const fs::path& kill_program) {
  auto recorded = discovery::load_from(discovery::discovery_path(app_data_dir));
  if (!recorded) return false;
  const bool genuine = is_genuine_healthy_owner(*recorded);
  const auto own_id = static_cast<std::uint32_t>(::getpid());

  // Only a background helper of another build is replaced; the desktop
  // app's bridge never is. Ids 0 and 1 and ids beyond the range of process
  // ids would make kill signal a whole group or every process.
  if (recorded->owner.owner_kind != runtime::BridgeOwnerKind::BackgroundHelper) return false;
  if (recorded->owner.build_version == common::kBuildVersion) return false;
  if (!genuine) return false;
  const std::uint32_t process_id = recorded->process_id;
  if (process_id < 2 || process_id > static_cast<std::uint32_t>(INT_MAX) || process_id == own_id) return false;
  // Whoever wrote the record chose the id: only a helper of this user's is
  // ever signalled, never another of its programs.
  if (!system::is_own_background_helper(process_id)) return false;

  const auto child = common::spawn_child({kill_program.string(), "-TERM", std::to_string(process_id)}, {});
  if (!child) return false;
  const auto status = common::wait_child(*child);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace bridge::ownership
