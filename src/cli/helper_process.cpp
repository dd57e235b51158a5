/*
 * Starts the background helper as `<helper> serve` and relays what it writes on its standard error
 * while the caller waits. start_helper builds the child's environment, makes a close-on-exec pipe,
 * copies its write end and the claim lock above the descriptors the child is given, and spawns the
 * child; the pipe's read end, made non-blocking, goes into the returned HelperProcess.
 * pass_on_helper_errors drains that pipe to this process's standard error until a deadline or end
 * of stream, and helper_ended reaps the child; each clears its field of the HelperProcess once the
 * pipe or the child is gone.
 */
#include "cli/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/claim_lock.h"
#include "cli/locations.h"
#include "common/child_process.h"
#include "common/io_error.h"

extern char** environ;

namespace marl_bridge {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The first descriptor above the ones the helper is given, so that giving
// one never closes another before it is given.
constexpr int kFirstFreeFd = kHandedDownClaimLockFd + 1;

// The copy is the lowest free descriptor of at least 4, so it is never 0 to 3; placing a given
// descriptor on 2 or 3 in the child cannot then replace a source not yet placed.
common::UniqueFd copy_above_given(int fd) { return common::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd)); }

std::string start_failure(int error) {
  return "Could not start Marl Bridge helper: " + common::IoError::from_os(error).to_string();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads this process's errors either
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<HelperProcess, std::string> start_helper(const fs::path& helper, const fs::path& app_data_dir,
                                                       int claim_lock) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    // Every inherited MARL_BRIDGE_APP_DATA_DIR is dropped and one appended, so the helper always
    // sees this caller's directory.
    if (e.starts_with("MARL_BRIDGE_APP_DATA_DIR=")) continue;
    environment.emplace_back(e);
  }
  environment.push_back("MARL_BRIDGE_APP_DATA_DIR=" + app_data_dir.native());
  // The asset variable is replaced only when a browser app is found; otherwise any inherited value
  // passes through unchanged.
  if (auto assets = default_asset_dir()) {
    std::erase_if(environment, [](const std::string& e) { return e.starts_with("MARL_BRIDGE_ASSET_DIR="); });
    environment.push_back("MARL_BRIDGE_ASSET_DIR=" + assets->native());
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(start_failure(errno));
  common::UniqueFd errors(ends[0]);
  const common::UniqueFd pipe_end(ends[1]);
  const common::UniqueFd error_end = copy_above_given(pipe_end.get());
  const common::UniqueFd lock_end = claim_lock >= 0 ? copy_above_given(claim_lock) : common::UniqueFd();
  if (!error_end || (claim_lock >= 0 && !lock_end)) return std::unexpected(start_failure(errno));
  ::fcntl(errors.get(), F_SETFL, ::fcntl(errors.get(), F_GETFL) | O_NONBLOCK);

  // Standard input and output are /dev/null, standard error the pipe, the
  // claim lock (when held) its own descriptor; nothing else the caller left
  // open reaches the helper.
  common::ChildSetup setup;
  setup.input = common::ChildStream::dev_null();
  setup.output = common::ChildStream::dev_null();
  setup.error = common::ChildStream::descriptor(error_end.get());
  // In the child the lock appears as descriptor 3, where handed_down_claim_lock looks for it.
  if (lock_end) setup.handed_down.emplace_back(lock_end.get(), kHandedDownClaimLockFd);
  setup.close_others = true;
  setup.environment = std::move(environment);
  const auto pid = common::spawn_child({helper.native(), "serve"}, setup);
  if (!pid) return std::unexpected(start_failure(pid.error().os_code));
  // error_end and lock_end close on return, so only the child holds the pipe's write end and reads
  // see end of stream once the helper closes it or ends.
  return HelperProcess{*pid, std::move(errors)};
}

void pass_on_helper_errors(HelperProcess& helper, std::chrono::milliseconds wait) {
  // The deadline is fixed once, so retries after EINTR or EAGAIN do not lengthen the wait.
  const auto until = Clock::now() + wait;
  if (!helper.errors) {
    std::this_thread::sleep_until(until);
    return;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd ready{helper.errors.get(), POLLIN, 0};
    // Time left below zero is clamped to 0, so a zero wait polls once without blocking and returns
    // when nothing is ready.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return;  // the time is up
    char buffer[4096];
    const ssize_t got = ::read(helper.errors.get(), buffer, sizeof buffer);
    // EAGAIN from the non-blocking read goes back to poll rather than ending the relay.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream or a read error: the read end is closed, and later calls just sleep out their
    // wait.
    if (got <= 0) {
      helper.errors.reset();
      return;
    }
    write_all(STDERR_FILENO, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

bool helper_ended(HelperProcess& helper) {
  if (helper.pid <= 0) return true;
  // A child that cannot be waited for is taken as gone.
  if (auto ended = common::try_wait_child(helper.pid); ended && !*ended) return false;
  helper.pid = -1;
  return true;
}

}  // namespace marl_bridge
