// What stands at the claim lock's place, or whoever holds the lock and never
// lets go, delays `url` by its bounded wait at most: the link still comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UrlClaimLock : public E2eTest {
 protected:
  fs::path lock_path() const { return app_data() / "browser_bridge.lock"; }

  // Runs `url` for a fresh note; asserts that it printed a link within
  // `limit`.
  void expect_link_within(Clock::duration limit) {
    const std::string file = note("l.md", "l").string();
    const auto started = Clock::now();
    auto r = test_support::run_process(test_support::binary_path(), {"url", file}, environment(), 30s);
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(parse_link(r.out.substr(0, r.out.empty() ? 0 : r.out.size() - 1))) << r.out;
    EXPECT_LT(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
};

// Opening a FIFO for reading waits for a writer; the lock's open must not.
TEST_F(UrlClaimLock, AFifoInPlaceOfTheLockFileDoesNotHoldUrl) {
  enable_agent_bridge();
  ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);
  expect_link_within(8s);
}

// A child of the test that takes the lock and stops itself, as a stopped
// process holding it would. Killed by its id when the test ends.
class StoppedHolder {
 public:
  explicit StoppedHolder(const fs::path& lock) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &held, 1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 'n';
    if (pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y') {
      int status = 0;
      stopped_ = ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    ::close(ready[0]);
  }
  ~StoppedHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;

  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// `url` waits its 7 s for the lock and then starts a helper without it; that
// helper must not wait for the same lock again before its first claim.
TEST_F(UrlClaimLock, AStoppedHolderOfTheLockDelaysUrlButDoesNotFailIt) {
  enable_agent_bridge();
  const StoppedHolder holder(lock_path());
  ASSERT_TRUE(holder.stopped());
  expect_link_within(15s);
}

}  // namespace
}  // namespace e2e
