#include "cli/claim_lock.h"

#include <fcntl.h>

namespace marl_bridge {

namespace fs = std::filesystem;

fs::path claim_lock_path(const fs::path& app_data_dir) { return app_data_dir / kClaimLockFileName; }

std::optional<common::FileLock> take_claim_lock(const fs::path& app_data_dir) {
  auto file = common::FileLock::open_owner_only(claim_lock_path(app_data_dir));
  if (!file) return std::nullopt;
  auto lock = common::FileLock::lock(std::move(*file), kClaimLockPatience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

ClaimLockFile take_claim_lock_to_hand_down(const fs::path& app_data_dir) {
  ClaimLockFile taken;
  auto file = common::FileLock::open_owner_only(claim_lock_path(app_data_dir));
  if (!file) return taken;
  taken.file = std::move(*file);
  common::UniqueFd copy(::fcntl(taken.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return taken;
  if (auto lock = common::FileLock::lock(std::move(copy), kClaimLockPatience)) taken.lock = std::move(*lock);
  return taken;
}

HandedDownClaimLock handed_down_claim_lock(const fs::path& app_data_dir) {
  // One try, never a wait: when `url` holds the lock, the handed-down
  // descriptor shares it and the try succeeds; when it does not, `url` has
  // waited for it already.
  auto lock = common::FileLock::adopt(kHandedDownClaimLockFd, claim_lock_path(app_data_dir),
                                      std::chrono::milliseconds(0));
  if (lock) return {true, std::move(*lock)};
  return {lock.error().kind != common::IoErrorKind::NotFound, std::nullopt};
}

}  // namespace marl_bridge
