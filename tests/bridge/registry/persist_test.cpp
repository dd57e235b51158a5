// The store is written away from registrations, and nothing that stands at
// its path or holds its directory can hold a registration up, freeze the
// writes or make them lose what the store held.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Any user who may read the app-data directory may lock it, and a bridge
// stopped in the middle of a write keeps it locked. A registration never
// waits for that lock; the write waits only a while, says that it failed,
// and is made once the lock is let go.
TEST_F(StoreInterference, AnOutsideLockNeverHoldsARegistration) {
  DocumentRegistry registry = loaded();
  const int directory = ::open(store().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(::flock(directory, LOCK_EX), 0);
  auto release = [directory] { ::close(directory); };

  testing::internal::CaptureStderr();
  std::optional<bridge::registry::RegistryResult<bridge::registry::RegisteredDocument>> b;
  const bool answered = ends_within(
      [&] { b = registry.register_markdown_path_with_asset_root(note("b.md"), std::nullopt); }, 500ms, release);
  if (!answered) {
    testing::internal::GetCapturedStderr();
    FAIL() << "a registration waited for the lock of the store's directory";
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
            "[marl] bridge registry persist failed: another process keeps the directory of the store locked\n");
  const auto stored = bridge::registry::store::load_from(store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries.size(), 2u);
}

// What stands at the store's path when it is read again before a write:
// only a regular file of a bounded size is read, without following a link
// and without waiting to open it. Anything else is left alone, as start-up
// leaves a store it cannot read, and the session goes on in memory.
TEST_F(StoreInterference, TheStoreIsReadAgainOnlyAsARegularFileOfBoundedSize) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& store, const fs::path& dir)> plant;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"fifo",
       [](const fs::path& store, const fs::path&) {
         fs::remove(store);
         ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"link to a store",
       [](const fs::path& store, const fs::path& dir) {
         fs::rename(store, dir / "elsewhere.json");
         fs::create_symlink(dir / "elsewhere.json", store);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"too large",
       [](const fs::path& store, const fs::path&) {
         fs::remove(store);
         const int fd = ::open(store.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bridge::registry::store::kStoreReadLimit) + 1), 0);
         ::close(fd);
       },
       "larger than the " + std::to_string(bridge::registry::store::kStoreReadLimit) +
           " bytes such a file may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store().parent_path());
    DocumentRegistry registry = loaded();
    c.plant(store(), dir_.path());
    struct stat planted {};
    ASSERT_EQ(::lstat(store().c_str(), &planted), 0);

    testing::internal::CaptureStderr();
    std::optional<bridge::registry::RegistryResult<bridge::registry::RegisteredDocument>> b;
    const bool written = ends_within(
        [&] {
          b = registry.register_markdown_path_with_asset_root(note("b.md"), std::nullopt);
          if (*b) registry.wait_persisted((*b)->store_ticket, 10s);
        },
        5s,
        [&] {
          // A reader stuck opening the FIFO goes on once a writer opens it.
          const int fd = ::open(store().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written) << "the write waited on what stands at the store's path";
    ASSERT_TRUE(*b);
    EXPECT_EQ(err, "[marl] bridge registry store unreadable, running without persistence this session: " + c.reason +
                       "\n");
    EXPECT_FALSE(registry.store_path());
    EXPECT_TRUE(registry.get((*b)->token));
    struct stat after {};
    ASSERT_EQ(::lstat(store().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_size, planted.st_size);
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
  const auto stored = bridge::registry::store::load_from(store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries.size(), 2u);
  EXPECT_TRUE(registry.store_path());
}

}  // namespace
