// The lock by which this program's processes take turns to find or start a
// bridge. `url` holds it from its second look for a healthy bridge until it
// has started a helper, and hands it to that helper, which holds it across
// its first claim; `serve` holds it across every claim. So a burst of `url`
// runs starts one helper, and the others find it answering. The desktop app
// knows nothing of it, and nothing waits for the app to take it.
//
// `url` hands down its lock file even when it waited for the lock in vain
// (somebody keeps it: a stopped process, say): the helper then knows that the
// wait is over and claims at once, within the 5 s that `url` gives it, rather
// than wait for the same lock again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/file_lock.h"

namespace marl_bridge {

inline constexpr std::string_view kClaimLockFileName = "browser_bridge.lock";

// The descriptor on which `url` hands the lock down to the helper it starts.
inline constexpr int kHandedDownClaimLockFd = 3;

// A holder keeps the lock for a few checks and one claim, which take far
// less than the helper's wait of 5 s; a process that waits longer than that
// goes on without it.
inline constexpr std::chrono::milliseconds kClaimLockPatience{7000};

std::filesystem::path claim_lock_path(const std::filesystem::path& app_data_dir);

// The lock, or none when it cannot be made or is not had within
// kClaimLockPatience: the caller then goes on without it. Only a regular
// file of this user's own that no other user may open is locked (see
// FileLock::open_owner_only): another user's lock file would let them hold
// every run up.
std::optional<common::FileLock> take_claim_lock(const std::filesystem::path& app_data_dir);

// The lock as `url` takes it: its file stays open, the lock had or not, to be
// handed down to the helper it starts.
struct ClaimLockFile {
  common::UniqueFd file;                 // none when there is no regular file to lock
  std::optional<common::FileLock> lock;  // held through a copy of `file`
};
ClaimLockFile take_claim_lock_to_hand_down(const std::filesystem::path& app_data_dir);

// What the `url` that started this process handed down.
struct HandedDownClaimLock {
  bool handed = false;                   // a lock file was handed down
  std::optional<common::FileLock> lock;  // and the lock with it
};
HandedDownClaimLock handed_down_claim_lock(const std::filesystem::path& app_data_dir);

}  // namespace marl_bridge
