/*
 * Records when the last large answer or body was let go and keeps at most one timed wait per
 * process: release_memory_soon stamps the time and starts a wait only when none is pending, and
 * the wait, once due, waits again for whatever quiet time is still missing before asking the
 * allocator to release free memory and counting that release.
 */
#include "bridge/http/transport/memory_release.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "bridge/http/transport/connection.h"
#include "common/memory.h"

namespace bridge::http {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kReleaseDelay{2};

struct MemoryRelease {
  std::atomic<bool> pending{false};
  std::atomic<std::int64_t> last_large{0};
  std::atomic<std::uint64_t> done{0};
};

MemoryRelease& memory_release() {
  static MemoryRelease release;
  return release;
}

// `waiting` clears the pending mark however the wait ends, even when its
// context goes away first; it travels with the wait while the wait goes on.
void release_memory_after(const asio::any_io_executor& executor, Clock::duration delay, std::shared_ptr<void> waiting) {
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  timer->async_wait([timer, executor, waiting = std::move(waiting)](const boost::system::error_code& ec) mutable {
    if (ec) return;
    // Example: a large body at 0.5 s into a 2 s wait leaves 1.5 s of quiet, so the wait is renewed
    // for 0.5 s.
    const auto quiet = std::chrono::nanoseconds(clock_now() - memory_release().last_large.load());
    if (quiet < kReleaseDelay) {
      release_memory_after(executor, kReleaseDelay - quiet, std::move(waiting));
      return;
    }
    common::release_free_memory();
    ++memory_release().done;
  });
}

}  // namespace

void release_memory_soon(const asio::any_io_executor& executor) {
  MemoryRelease& release = memory_release();
  release.last_large = clock_now();
  // Only the caller that flips pending from false starts a wait.
  if (release.pending.exchange(true)) return;
  // The deleter clears pending once the last copy of this token is gone, whether the wait released
  // memory or was cancelled.
  release_memory_after(executor, kReleaseDelay, std::shared_ptr<void>(nullptr, [](void*) {
                         memory_release().pending = false;
                       }));
}

std::uint64_t memory_releases() { return memory_release().done.load(); }

}  // namespace bridge::http
