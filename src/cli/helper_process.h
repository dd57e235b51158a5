// The background helper that `url` starts: `<helper> serve`, which outlives
// the command. It holds none of the caller's streams, or a caller that reads
// the command's output to its end would wait for ever; but while `url` waits
// for it, what it writes on its standard error (why it cannot serve, say)
// reaches the caller's, through a pipe that only `url` reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "common/unique_fd.h"

namespace marl_bridge {

struct HelperProcess {
  pid_t pid = -1;
  // The reading end of the helper's standard error; closed at its end. Once
  // it goes, the helper's writes there fail harmlessly (the program ignores
  // the broken-pipe signal).
  common::UniqueFd errors;
};

// Starts `helper serve` with MARL_BRIDGE_APP_DATA_DIR (and, when found,
// MARL_BRIDGE_ASSET_DIR) in its environment. `claim_lock`, when not -1, is a
// descriptor of the claim lock file, handed down so that the helper claims
// under the lock when this process holds it, and knows not to wait for it
// when this process waited in vain.
std::expected<HelperProcess, std::string> start_helper(const std::filesystem::path& helper,
                                                       const std::filesystem::path& app_data_dir, int claim_lock);

// Copies what the helper writes on its standard error to this process's for
// up to `wait`; returns early when that stream ends. With a zero `wait`,
// copies what is there already.
void pass_on_helper_errors(HelperProcess& helper, std::chrono::milliseconds wait);

// Whether the helper has ended; it is then reaped.
bool helper_ended(HelperProcess& helper);

}  // namespace marl_bridge
