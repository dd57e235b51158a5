#include "cli/claim_lock.h"

namespace marl_bridge {

namespace fs = std::filesystem;

fs::path claim_lock_path(const fs::path& app_data_dir) { return app_data_dir / kClaimLockFileName; }

std::optional<common::FileLock> take_claim_lock(const fs::path& app_data_dir, std::chrono::milliseconds patience) {
  auto lock = common::FileLock::acquire(claim_lock_path(app_data_dir), patience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

std::optional<common::FileLock> handed_down_claim_lock(const fs::path& app_data_dir) {
  auto lock = common::FileLock::adopt(kHandedDownClaimLockFd, claim_lock_path(app_data_dir), kClaimLockPatience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace marl_bridge
