#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include "bridge/http/assets.h"
#include "bridge/startup/config.h"
#include "bridge/ownership/claim.h"
#include "cli/claim_lock.h"
#include "cli/commands.h"
#include "cli/locations.h"
#include "cli/waiting_helper.h"
#include "common/log.h"
#include "common/own_places.h"
#include "common/process_env.h"

namespace marl_bridge {

namespace fs = std::filesystem;

namespace {
constexpr auto kClaimPause = std::chrono::milliseconds(750);
}  // namespace

// Runs the background helper: claims the bridge, retrying while someone else
// owns it, and once it owns it keeps the process alive for the bridge.
CommandResult serve() {
  std::optional<fs::path> app_data_dir;
  if (auto configured = common::environment_value("MARL_BRIDGE_APP_DATA_DIR")) {
    app_data_dir = fs::path(*configured);
  } else {
    app_data_dir = default_app_data_dir();
  }
  if (!app_data_dir) return std::unexpected(std::string(kNoAppDataDir));
  // Made here, never open to other users' writes whatever the umask, before
  // any writer of the bridge would make it with the umask's mode; and only
  // below directories that no other user can change.
  if (auto own = check_app_data_dir(*app_data_dir); !own) return std::unexpected(std::move(own.error()));
  (void)common::create_own_directory(*app_data_dir);
  if (auto own = check_app_data_dir(*app_data_dir); !own) return std::unexpected(std::move(own.error()));

  auto asset_dir = default_asset_dir();
  if (!asset_dir) {
    common::write_log_line(asset_dir.error());
    return std::string(
        "Marl Bridge helper: browser assets unavailable; exiting cleanly (the Marl app serves links in this build).");
  }
  const std::shared_ptr<const bridge::http::BridgeAssetProvider> assets =
      std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(*asset_dir);
  const bridge::runtime::BridgeRuntimeMetadata owner = helper_metadata();

  // A `url` that started this helper handed down the claim lock it holds:
  // the first claim is made under it, before any other run can look again.
  // When it handed down the lock file without the lock, it waited for the
  // lock in vain already: the first claim is made without it.
  HandedDownClaimLock handed_down = handed_down_claim_lock(*app_data_dir);
  // Marked before the first claim, while a handed-down lock keeps every
  // `url` from looking for a helper in the meantime.
  std::optional<common::PresenceMark> waiting = mark_waiting_helper(*app_data_dir);
  // The last reason a claim failed that was written out: a helper that
  // cannot start says why once, not at every try.
  std::string said;
  for (;;) {
    std::optional<bridge::BridgeHandle> handle;
    // Why the latest claim failed, if it did: the answer to every `url`
    // that looks at the mark meanwhile.
    std::string reason;
    if (auto own = check_app_data_dir(*app_data_dir); !own) {
      // The directory was changed under a waiting helper: it touches
      // nothing there until it is mended, and keeps no handed-down lock
      // from the runs meanwhile.
      reason = "Marl Bridge helper could not claim the bridge: " + own.error();
      handed_down = {};
    } else {
      // Helpers claim by turns, so that each looks for an owner only once the
      // one before it has announced itself or given up.
      const std::optional<common::FileLock> lock =
          handed_down.handed ? std::exchange(handed_down, {}).lock : take_claim_lock(*app_data_dir);
      auto claim =
          bridge::ownership::try_claim_ownership(*app_data_dir, bridge::BridgeConfig::defaults(), assets, owner);
      if (claim) {
        if (auto* claimed = std::get_if<bridge::ownership::Claimed>(&*claim)) handle.emplace(std::move(claimed->handle));
      } else {
        reason = "Marl Bridge helper could not claim the bridge: " + claim.error().to_string();
      }
      // A serving helper waits no more; the mark goes while the lock still
      // keeps others from looking.
      if (handle) waiting.reset();
    }
    if (!reason.empty() && reason != said) {
      // On standard error, which the `url` that started this helper passes
      // on while it waits.
      common::write_log_line(reason);
      said = reason;
    }
    if (handle) {
      common::write_log_line("Marl Bridge helper is serving (owner of the loopback bridge).");
      // The bridge serves from its own threads while the handle lives; this
      // thread keeps it for the life of the process, which ends by a signal.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    if (waiting) {
      waiting->pause(kClaimPause, reason);
    } else {
      std::this_thread::sleep_for(kClaimPause);
    }
  }
}

}  // namespace marl_bridge
