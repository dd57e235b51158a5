// What another process does to the app-data directory (locks it or the
// store, puts something else at the path of a file, damages the store) never
// freezes the bridge, holds up `url`, or loses what the store held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/loopback_support.h"
#include "support/other_user.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StoreInterference : public E2eTest {
 protected:
  // Starts a bridge with a first link and gives its port.
  std::uint16_t start_bridge() {
    enable_agent_bridge();
    const auto r = marl({"url", note("first.md", "# First").string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const auto link = parse_link(r.out.substr(0, r.out.size() - 1));
    EXPECT_TRUE(link) << r.out;
    return link ? link->port : 0;
  }
  fs::path store() const { return app_data() / "document_registry.json"; }
  bool store_names(const fs::path& file) const {
    return test_support::read_file(store()).find(file.string()) != std::string::npos;
  }
};

// A second bridge of this user stopped in the middle of a store write keeps
// the store's lock. The bridge answers throughout, a new link is handed out,
// and the store takes it once the lock is let go.
TEST_F(StoreInterference, AStuckLockOfTheStoreFreezesNothing) {
  const std::uint16_t port = start_bridge();
  ASSERT_NE(port, 0);
  const int held = ::open((app_data() / "document_registry.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto locked_at = Clock::now();

  std::atomic<bool> polling{true};
  std::atomic<long> slowest_ms{0};
  std::atomic<int> unanswered{0};
  std::thread health([&] {
    while (polling) {
      const auto asked = Clock::now();
      const auto answer = loopback_test::get(port, "/health");
      const long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
      if (!answer || loopback_test::status_of(*answer) != 200) ++unanswered;
      long seen = slowest_ms;
      while (took > seen && !slowest_ms.compare_exchange_weak(seen, took)) {
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  const fs::path second = note("second.md", "# Second");
  const auto asked = Clock::now();
  const auto r = marl({"url", second.string()});
  const auto took = Clock::now() - asked;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_LT(took, 10s);

  std::this_thread::sleep_until(locked_at + 6s);
  ::close(held);
  const auto released_at = Clock::now();
  EXPECT_TRUE(loopback_test::eventually([&] { return store_names(second); }, 10s));
  EXPECT_LT(Clock::now() - released_at, 10s);
  polling = false;
  health.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_LT(slowest_ms.load(), 1000);
}

// Another user of the machine may open the app-data directory (it is
// readable by all) and lock it for as long as they like. The store's writes
// take no notice: a new link is in the store as soon as `url` has printed
// it, while the other user still holds the lock.
TEST_F(StoreInterference, AnotherUserLockingTheAppDataDirectoryHoldsNoStoreWriteUp) {
  ASSERT_NE(start_bridge(), 0);
  auto other = test_support::OtherUserLock::take(app_data(), dir_.path());
  if (!other) GTEST_SKIP() << "needs root to act as another user";

  const fs::path second = note("second.md", "# Second");
  const auto r = marl({"url", second.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto printed = Clock::now();
  EXPECT_TRUE(loopback_test::eventually([&] { return store_names(second); }, 2s));
  EXPECT_LT(Clock::now() - printed, 1s) << "the store took the link only after a wait";
}

// What stands at the store's path is read again before each store write:
// a FIFO there must neither hold the registration nor be written over.
TEST_F(StoreInterference, AFifoAtTheStorePathHoldsNoRegistration) {
  ASSERT_NE(start_bridge(), 0);
  fs::remove(store());
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);

  const auto asked = Clock::now();
  const auto r = marl({"url", note("second.md", "# Second").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_LT(Clock::now() - asked, 5s);
  struct stat info {};
  ASSERT_EQ(::lstat(store().c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // Whoever waits at the FIFO is let go, should anybody be stuck there.
  const int fd = ::open(store().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A store damaged by hand is set aside, as start-up would, before the next
// write replaces it: the entry added by hand is still there to recover.
TEST_F(StoreInterference, ADamagedStoreIsKeptBeforeItIsReplaced) {
  ASSERT_NE(start_bridge(), 0);
  std::string damaged = test_support::read_file(store());
  damaged.insert(damaged.rfind("\n  ]"), R"(,{"token":"by-hand","path":"/n/x.md","assetRoot":"/n",)"
                                         R"("displayName":"x.md","displayPath":"x.md"},)");
  test_support::write_file(store(), damaged);

  const fs::path second = note("second.md", "# Second");
  const auto r = marl({"url", second.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(app_data())) {
    if (entry.path().filename().native().starts_with("document_registry.json.corrupt-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test_support::read_file(kept[0]), damaged);
  EXPECT_TRUE(store_names(second));
}

// Files that `url` and the helper read at every run: a FIFO put in place of
// any of them is a file that cannot be read, never one to wait for.
TEST_F(StoreInterference, AFifoInPlaceOfAFileThatIsReadHoldsNothing) {
  struct Case {
    std::string file;
    int exit_status;
    std::string err;
  };
  const std::vector<Case> cases{
      {"agent_bridge.json", 1, "Marl Agent Bridge settings need repair. Open Marl and repair Agent Bridge.\n"},
      {"browser_bridge.json", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(app_data());
    enable_agent_bridge();
    fs::remove(app_data() / c.file);
    ASSERT_EQ(::mkfifo((app_data() / c.file).c_str(), 0600), 0);
    const auto asked = Clock::now();
    const auto r = test_support::run_process(test_support::binary_path(), {"url", note("n.md", "# N").string()},
                                             environment(), 10s);
    EXPECT_LT(Clock::now() - asked, 8s);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    if (c.exit_status != 0) {
      EXPECT_EQ(r.err, c.err);
    }
    for (pid_t pid : helpers_serving(app_data())) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace e2e
