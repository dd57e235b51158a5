// The store is written away from registrations, and nothing that stands at
// its path or holds its directory can hold a registration up, freeze the
// writes or make them lose what the store held.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/registry/persister.h"
#include "bridge/registry/registry.h"
#include "bridge/registry/store.h"
#include "bridge/runtime/runtime.h"
#include "support/other_user.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::registry::DocumentRegistry;
using bridge::registry::Persister;

TEST(Persister, OneWriteServesEveryAskBeforeItAndFailuresAreTriedAgain) {
  std::atomic<int> calls{0};
  std::atomic<int> failures_left{2};
  Persister persister(
      [&] {
        ++calls;
        return failures_left.fetch_sub(1) > 0 ? Persister::Outcome::Failed : Persister::Outcome::Written;
      },
      10ms);
  const Persister::Ticket first = persister.request();
  const Persister::Ticket second = persister.request();
  EXPECT_TRUE(persister.wait(second, 5s));
  EXPECT_TRUE(persister.done(first));
  EXPECT_GE(calls.load(), 3);  // two failures, then the write that served both
  EXPECT_FALSE(persister.stopped());

  const int before = calls.load();
  EXPECT_TRUE(persister.wait(persister.request(), 5s));
  EXPECT_EQ(calls.load(), before + 1);
}

TEST(Persister, AStoreGivenUpOnAnswersEveryAskAtOnce) {
  Persister persister([] { return Persister::Outcome::Stopped; });
  EXPECT_TRUE(persister.wait(persister.request(), 5s));
  EXPECT_TRUE(persister.stopped());
  EXPECT_TRUE(persister.done(persister.request()));
}

// Closing makes one last write at once when asks are unwritten (not after
// the retry pause), and none when all is written; after it nothing is
// written whatever is asked, and every ask counts as done.
TEST(Persister, ClosingWritesWhatIsLeftOnceThenNothingMore) {
  struct Case {
    const char* name;
    Persister::Outcome outcome;  // what every write gives
    int writes_before_close;
    int writes_by_close;
  } cases[] = {
      {"a failing write waiting for its next try", Persister::Outcome::Failed, 1, 1},
      {"everything written", Persister::Outcome::Written, 1, 0},
      {"nothing ever asked", Persister::Outcome::Written, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    Persister persister(
        [&] {
          ++calls;
          return c.outcome;
        },
        1h);
    if (c.writes_before_close > 0) {
      const Persister::Ticket ticket = persister.request();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (calls < c.writes_before_close && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      persister.wait(ticket, 100ms);
    }
    ASSERT_EQ(calls.load(), c.writes_before_close);
    const auto began = std::chrono::steady_clock::now();
    persister.close();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(calls.load(), c.writes_before_close + c.writes_by_close);
    EXPECT_TRUE(persister.stopped());
    EXPECT_TRUE(persister.done(persister.request()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), c.writes_before_close + c.writes_by_close);
  }
}

// The ask is answered at once, whatever the write does meanwhile, and the
// persister stops at its end without waiting for asks still open.
TEST(Persister, AsksNeverWaitForTheWrite) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<Persister> persister(std::in_place, [released] {
    released.wait();
    return Persister::Outcome::Written;
  });
  const auto started = std::chrono::steady_clock::now();
  const Persister::Ticket ticket = persister->request();
  persister->request();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_FALSE(persister->wait(ticket, 50ms));
  release.set_value();
  EXPECT_TRUE(persister->wait(ticket, 5s));
  persister.reset();
}

// Runs `work` on a thread of its own; false when it has not ended within
// `limit`. Then, only if so, `unblock` runs, so that work stuck for good
// still ends and the test can report it.
bool ends_within(const std::function<void()>& work, std::chrono::milliseconds limit,
                 const std::function<void()>& unblock = [] {}) {
  std::promise<void> ended;
  auto ending = ended.get_future();
  std::thread runner([&] {
    work();
    ended.set_value();
  });
  const bool in_time = ending.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  runner.join();
  return in_time;
}

class StoreInterference : public ::testing::Test {
 protected:
  StoreInterference() {
    test_support::write_file(note("a.md"), "# A");
    test_support::write_file(note("b.md"), "# B");
  }
  fs::path store() const { return dir_ / "data" / "document_registry.json"; }
  fs::path lock_file() const { return dir_ / "data" / "document_registry.lock"; }
  fs::path note(const std::string& name) const { return dir_ / "notes" / name; }

  // A registry on a store of its own, with a.md registered and written.
  DocumentRegistry loaded() {
    testing::internal::CaptureStderr();
    DocumentRegistry registry = DocumentRegistry::load_or_create(store());
    auto a = registry.register_markdown_path_with_asset_root(note("a.md"), std::nullopt);
    EXPECT_TRUE(a && registry.wait_persisted(a->store_ticket, 10s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return registry;
  }

  test_support::TempDir dir_;
};

// A bridge of the same user stopped in the middle of a write keeps the
// store's lock. A registration never waits for that lock; the write waits
// only a while, says that it failed, and is made once the lock is let go.
TEST_F(StoreInterference, AnOutsideLockNeverHoldsARegistration) {
  DocumentRegistry registry = loaded();
  const int held = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto release = [held] { ::close(held); };

  testing::internal::CaptureStderr();
  std::optional<bridge::registry::RegistryResult<bridge::registry::RegisteredDocument>> b;
  const bool answered = ends_within(
      [&] { b = registry.register_markdown_path_with_asset_root(note("b.md"), std::nullopt); }, 500ms, release);
  if (!answered) {
    testing::internal::GetCapturedStderr();
    FAIL() << "a registration waited for the lock of the store";
  }
  ASSERT_TRUE(*b);
  EXPECT_FALSE(registry.persisted((*b)->store_ticket));
  // The write gave up on its turn after a while and said so, once.
  std::this_thread::sleep_for(bridge::registry::Persister::kRetryPause + 2500ms);
  const auto seen = std::chrono::steady_clock::now();
  release();
  EXPECT_TRUE(registry.wait_persisted((*b)->store_ticket, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - seen, 5s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[marl] bridge registry persist failed: another process keeps the lock of the store\n");
  const auto stored = bridge::registry_store::load_from(store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries.size(), 2u);
}

// What stands at the store's path when it is read again before a write:
// only a regular file of a bounded size is read, without following a link
// and without waiting to open it. Anything else, and a store that cannot be
// opened just now (no descriptor to spare), is left alone for the while: a
// failed write, said once, and tried again until the store reads again,
// which then holds every link handed out meanwhile.
TEST_F(StoreInterference, AStoreThatCannotBeReadForAWhileIsWrittenOnceItCan) {
  std::vector<int> spent;  // descriptors taken up by the case that uses them up
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto set_aside = [](const fs::path& store, const fs::path& dir) {
    fs::rename(store, dir / "aside.json");
  };
  const auto put_back = [](const fs::path& store, const fs::path& dir) {
    fs::remove_all(store);
    fs::rename(dir / "aside.json", store);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& store, const fs::path& dir)> plant;
    std::function<void(const fs::path& store, const fs::path& dir)> lift;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"fifo",
       [&](const fs::path& store, const fs::path& dir) {
         set_aside(store, dir);
         ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
       },
       put_back, "not a regular file"},
      {"directory",
       [&](const fs::path& store, const fs::path& dir) {
         set_aside(store, dir);
         fs::create_directory(store);
       },
       put_back, "Is a directory (os error 21)"},
      {"link to the store",
       [&](const fs::path& store, const fs::path& dir) {
         set_aside(store, dir);
         fs::create_symlink(dir / "aside.json", store);
       },
       put_back, "Too many levels of symbolic links (os error 40)"},
      {"too large",
       [&](const fs::path& store, const fs::path& dir) {
         set_aside(store, dir);
         const int fd = ::open(store.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bridge::registry_store::kStoreReadLimit) + 1), 0);
         ::close(fd);
       },
       put_back,
       "larger than the " + std::to_string(bridge::registry_store::kStoreReadLimit) +
           " bytes such a file may have"},
      {"descriptors used up",
       [&](const fs::path&, const fs::path&) {
         rlimit lowered = limit;
         lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
         for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spent.push_back(fd);
         ASSERT_EQ(errno, EMFILE);
       },
       [&](const fs::path&, const fs::path&) {
         for (const int fd : spent) ::close(fd);
         spent.clear();
         ::setrlimit(RLIMIT_NOFILE, &limit);
       },
       "Too many open files (os error 24)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store().parent_path());
    DocumentRegistry registry = loaded();
    testing::internal::CaptureStderr();
    c.plant(store(), dir_.path());
    struct stat planted {};
    const bool looked = ::lstat(store().c_str(), &planted) == 0;

    std::optional<bridge::registry::RegistryResult<bridge::registry::RegisteredDocument>> b;
    bool waited = true;
    const bool answered = ends_within(
        [&] {
          b = registry.register_markdown_path_with_asset_root(note("b.md"), std::nullopt);
          // Two tries at least meet the obstacle.
          if (*b) waited = registry.wait_persisted((*b)->store_ticket, Persister::kRetryPause + 1500ms);
        },
        8s,
        [&] {
          // A reader stuck opening the FIFO goes on once a writer opens it.
          const int fd = ::open(store().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        });
    struct stat meanwhile {};
    const bool looked_again = ::lstat(store().c_str(), &meanwhile) == 0;
    c.lift(store(), dir_.path());
    const bool written_after = *b && registry.wait_persisted((*b)->store_ticket, 10s);
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(answered) << "the write waited on what stands at the store's path";
    ASSERT_TRUE(*b);
    EXPECT_FALSE(waited) << "written over what stood at the store's path";
    ASSERT_TRUE(looked && looked_again);
    EXPECT_EQ(meanwhile.st_ino, planted.st_ino);
    EXPECT_EQ(meanwhile.st_size, planted.st_size);
    EXPECT_TRUE(written_after) << "the store was given up on";
    EXPECT_EQ(err, "[marl] bridge registry persist failed: " + c.reason + "\n");
    EXPECT_TRUE(registry.store_path());
    const auto stored = bridge::registry_store::load_from(store());
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->entries.size(), 2u);
    EXPECT_EQ(stored->token_secret, registry.token_secret());
  }
}

// Any local user may open the app-data directory, and so lock it; a file
// at the lock's name that is not this user's own, or that others may open,
// is no lock either. None of them holds a store write up: it is made at
// once, as when nobody locks anything.
TEST_F(StoreInterference, NoOtherUserCanHoldTheStoreWritesUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::string name;
    // Locks what it locks, as another user would, for as long as it lives.
    std::function<std::optional<test_support::OtherUserLock>(const fs::path& lock_file)> lock;
  };
  const fs::path root = dir_.path();
  const std::vector<Case> cases{
      {"the app-data directory",
       [&](const fs::path& lock_file) { return test_support::OtherUserLock::take(lock_file.parent_path(), root); }},
      {"their own file at the lock's name",
       [&](const fs::path& lock_file) {
         fs::remove(lock_file);
         const int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         const bool given = fd >= 0 && ::fchown(fd, test_support::OtherUserLock::kUid,
                                                test_support::OtherUserLock::kUid) == 0;
         if (fd >= 0) ::close(fd);
         EXPECT_TRUE(given);
         return test_support::OtherUserLock::take(lock_file, root);
       }},
      {"this user's lock file, opened to others",
       [&](const fs::path& lock_file) {
         EXPECT_EQ(::chmod(lock_file.c_str(), 0644), 0);
         return test_support::OtherUserLock::take(lock_file, root);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store().parent_path());
    DocumentRegistry registry = loaded();
    std::optional<test_support::OtherUserLock> other = c.lock(lock_file());
    ASSERT_TRUE(other) << "the other user could not lock it";

    testing::internal::CaptureStderr();
    auto b = registry.register_markdown_path_with_asset_root(note("b.md"), std::nullopt);
    ASSERT_TRUE(b);
    const bool written = registry.wait_persisted(b->store_ticket, 1s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written) << "another user's lock held the store write up";
    EXPECT_EQ(err, "");
    const auto stored = bridge::registry_store::load_from(store());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->entries.size(), 2u);
  }
}

// Start-up reads the store the same way: a FIFO there is a store it cannot
// read, not one it waits for.
TEST_F(StoreInterference, StartUpNeverWaitsOnAFifoAtTheStorePath) {
  fs::create_directories(store().parent_path());
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  std::optional<DocumentRegistry> registry;
  const bool started = ends_within([&] { registry.emplace(DocumentRegistry::load_or_create(store())); }, 3s, [&] {
    const int fd = ::open(store().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);
  EXPECT_EQ(err, "[marl] bridge registry store unreadable, running without persistence this session: not a regular "
                 "file\n");
  EXPECT_FALSE(registry->store_path());
}

// A store that no longer reads as one (edited by hand, say) holds links
// somebody may want back: the write that replaces it first sets it aside,
// as start-up does.
TEST_F(StoreInterference, ADamagedStoreIsSetAsideBeforeAWriteReplacesIt) {
  DocumentRegistry registry = loaded();
  std::string damaged = test_support::read_file(store());
  // An entry added by hand, with a trailing comma.
  const std::string added = R"(,{"token":"by-hand","path":"/n/x.md","assetRoot":"/n","displayName":"x.md",)"
                            R"("displayPath":"x.md"},)";
  damaged.insert(damaged.rfind("\n  ]"), added);
  test_support::write_file(store(), damaged);

  testing::internal::CaptureStderr();
  auto b = registry.register_markdown_path_with_asset_root(note("b.md"), std::nullopt);
  ASSERT_TRUE(b);
  ASSERT_TRUE(registry.wait_persisted(b->store_ticket, 10s));
  const std::string err = testing::internal::GetCapturedStderr();

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(store().parent_path())) {
    if (entry.path().filename().native().starts_with("document_registry.json.corrupt-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u) << err;
  EXPECT_EQ(test_support::read_file(kept[0]), damaged);
  EXPECT_THAT(err, testing::StartsWith("[marl] bridge registry store is corrupt, recreating: "));
  EXPECT_THAT(err, testing::EndsWith("\n[marl] bridge registry store kept the damaged file as " + kept[0].string() +
                                     "\n"));
  const auto stored = bridge::registry_store::load_from(store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries.size(), 2u);
  EXPECT_TRUE(registry.store_path());
}

// A damaged store that cannot be set aside just now (the name it would be
// kept under is taken, say) is neither written over nor given up on: the
// write fails, says so once, and is tried again until the damaged file is
// kept and the store holds every link.
TEST_F(StoreInterference, ADamagedStoreThatCannotBeSetAsideYetIsTriedAgain) {
  DocumentRegistry registry = loaded();
  const std::string damaged = test_support::read_file(store()) + "x";
  test_support::write_file(store(), damaged);
  // Every name it could be kept under for the next two seconds and more.
  const auto now_ms = static_cast<std::uint64_t>(bridge::runtime::unix_time_ms_now());
  constexpr std::uint64_t kTakenMs = 2500;
  const fs::path data = store().parent_path();
  for (std::uint64_t ms = now_ms; ms < now_ms + kTakenMs; ++ms) {
    test_support::write_file(data / ("document_registry.json.corrupt-" + std::to_string(ms)), "taken");
  }

  testing::internal::CaptureStderr();
  auto b = registry.register_markdown_path_with_asset_root(note("b.md"), std::nullopt);
  ASSERT_TRUE(b);
  const bool written = registry.wait_persisted(b->store_ticket, 15s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << err;
  EXPECT_TRUE(registry.store_path());

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with("document_registry.json.corrupt-") && test_support::read_file(entry.path()) != "taken") {
      kept.push_back(entry.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u) << err;
  EXPECT_EQ(test_support::read_file(kept[0]), damaged);
  const std::string failed_line = "[marl] bridge registry persist failed: the store is corrupt (";
  EXPECT_THAT(err, testing::StartsWith(failed_line));
  EXPECT_EQ(err.find(failed_line, 1), std::string::npos) << "said more than once:\n" << err;
  EXPECT_THAT(err, testing::HasSubstr(") and could not be set aside: File exists (os error 17)\n"
                                      "[marl] bridge registry store is corrupt, recreating: "));
  EXPECT_THAT(err, testing::EndsWith("\n[marl] bridge registry store kept the damaged file as " + kept[0].string() +
                                     "\n"));
  const auto stored = bridge::registry_store::load_from(store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries.size(), 2u);
}

}  // namespace
