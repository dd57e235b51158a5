// Who owns the bridge. There is no lock between processes: the preferred
// port's binding, the discovery file and a health probe that the recorded
// owner must answer with an HMAC of a fresh nonce under the recorded proxy
// secret settle it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/http/assets.h"
#include "bridge/startup/bridge.h"
#include "bridge/startup/config.h"
#include "bridge/startup/discovery.h"
#include "bridge/runtime/runtime.h"
#include "json/record.h"

namespace bridge::ownership {

// What the proof check reads from a /health answer; other keys are skipped.
struct HealthProbe {
  std::string status;
  std::uint32_t version = 0;
  std::optional<std::string> proof;
};

// This process now owns and serves the bridge.
struct Claimed {
  BridgeHandle handle;
};

// A genuine owner already serves the bridge; this is its record.
struct AlreadyOwned {
  discovery::DiscoveryRecord record;
};

using OwnershipClaim = std::variant<Claimed, AlreadyOwned>;

// True only when a bridge answers GET /health on 127.0.0.1 at the record's
// port with a valid proof for a fresh nonce. Every problem gives false.
// Blocks for at most 400 ms to connect and about a second per stalled read
// or write.
bool is_genuine_healthy_owner(const discovery::DiscoveryRecord& record);

// The probe's request text.
std::string health_request_text(std::string_view nonce, std::uint16_t port);

// The judgement of a whole answer (head and body as received): a status line
// with " 200 ", a body that reads as a HealthProbe with status "ok", version
// 1 and the proof of `nonce` under `proxy_secret`, compared in constant time.
bool answer_proves_owner(std::string_view answer, std::string_view proxy_secret, std::string_view nonce);

// One claim attempt: leave a genuine recorded owner alone, else bind the
// preferred port, else (unless a genuine owner is recorded on the preferred
// port) a fallback port with the port-reclaim thread. Blocking.
std::expected<OwnershipClaim, BridgeStartError> try_claim_ownership(
    std::filesystem::path app_data_dir, BridgeConfig config, std::shared_ptr<const http::BridgeAssetProvider> assets,
    runtime::BridgeRuntimeMetadata owner);

// Stops a background helper of another build that proves itself genuine, by
// running "/bin/kill -TERM <pid>". True only when that command succeeded. An
// owner of another kind, of this build, or with process id 0, 1, this
// process's or one out of the process-id range is never signalled; nor is
// a process that is not `marl-bridge serve` run by this user alone (see
// system::is_own_background_helper).
bool displace_stale_helper_owner(const std::filesystem::path& app_data_dir);

// The same with another signalling program (called with "-TERM" and the
// process id).
bool displace_stale_helper_owner_using(const std::filesystem::path& app_data_dir,
                                       const std::filesystem::path& kill_program);

}  // namespace bridge::ownership

template <>
struct json::RecordTraits<bridge::ownership::HealthProbe> {
  using R = bridge::ownership::HealthProbe;
  static constexpr std::string_view name = "HealthProbe";
  static constexpr auto fields = std::make_tuple(json::required("status", &R::status),
                                                 json::required("version", &R::version),
                                                 json::defaulted("proof", &R::proof));
};
