// The lock by which this program's processes take turns to find or start a
// bridge. `url` holds it from its second look for a healthy bridge until it
// has started a helper, and hands it to that helper, which holds it across
// its first claim; `serve` holds it across every claim. So a burst of `url`
// runs starts one helper, and the others find it answering. The desktop app
// knows nothing of it, and nothing waits for the app to take it.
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

// A helper that was not handed the lock may have been started by a `url`
// that waited in vain for it, and that now waits only kHelperWait (5 s) for
// the helper to answer; so the helper's first claim waits for the lock half
// of that. Helpers started together still claim by turns within it: a claim
// holds the lock for milliseconds.
inline constexpr std::chrono::milliseconds kFirstClaimLockPatience{2500};

std::filesystem::path claim_lock_path(const std::filesystem::path& app_data_dir);

// The lock, or none when it cannot be made or is not had within `patience`:
// the caller then goes on without it.
std::optional<common::FileLock> take_claim_lock(const std::filesystem::path& app_data_dir,
                                                std::chrono::milliseconds patience = kClaimLockPatience);

// The lock that the `url` which started this process handed down, if any.
std::optional<common::FileLock> handed_down_claim_lock(const std::filesystem::path& app_data_dir);

}  // namespace marl_bridge
