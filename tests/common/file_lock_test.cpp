// The advisory lock that this program's processes take in turns: a waiter
// gives up after its patience, a lock that cannot be made fails at once, and
// a descriptor handed down by a parent that holds the lock is the lock.
#include "common/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::FileLock;
using Clock = std::chrono::steady_clock;

TEST(FileLock, AWaiterGetsTheLockWhenItIsLetGoOrGivesUpAfterItsPatience) {
  test_support::TempDir dir;
  const fs::path path = dir / "new" / "x.lock";
  auto held = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(held) << held.error().to_string();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto started = Clock::now();
  auto waiter = FileLock::acquire(path, 100ms);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().kind, common::IoErrorKind::TimedOut);
  EXPECT_GE(Clock::now() - started, 100ms);

  std::optional<FileLock> holder(std::move(*held));
  std::thread letting_go([&holder] {
    std::this_thread::sleep_for(50ms);
    holder.reset();
  });
  auto next = FileLock::acquire(path, 10s);
  letting_go.join();
  EXPECT_TRUE(next);
  EXPECT_TRUE(fs::exists(path));
}

TEST(FileLock, ALockThatCannotBeMadeFailsAtOnce) {
  test_support::TempDir dir;
  test_support::write_file(dir / "file", "");
  const auto started = Clock::now();
  auto lock = FileLock::acquire(dir / "file" / "x.lock", 10s);
  EXPECT_FALSE(lock);
  EXPECT_LT(Clock::now() - started, 1s);
}

// A child that inherited the parent's descriptor has the same open file,
// which holds the lock already. The lock stays for as long as either holds
// it, whichever lets go first.
TEST(FileLock, AHandedDownDescriptorSharesTheLockWithTheParentThatTookIt) {
  test_support::TempDir dir;
  const fs::path path = dir / "x.lock";
  for (const bool child_first : {true, false}) {
    SCOPED_TRACE(child_first ? "child lets go first" : "parent lets go first");
    std::optional<FileLock> parent;
    parent.emplace(*FileLock::acquire(path, 0ms));
    const int inherited = ::dup(parent->fd());
    auto adopted = FileLock::adopt(inherited, path, 0ms);
    ASSERT_TRUE(adopted) << adopted.error().to_string();
    EXPECT_EQ(adopted->fd(), inherited);
    EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
    std::optional<FileLock> child(std::move(*adopted));

    (child_first ? child : parent).reset();
    EXPECT_FALSE(FileLock::acquire(path, 0ms)) << "the other still holds it";
    (child_first ? parent : child).reset();
    EXPECT_TRUE(FileLock::acquire(path, 0ms));
  }
}

TEST(FileLock, OnlyADescriptorOfTheLockFileIsAdopted) {
  test_support::TempDir dir;
  const fs::path path = dir / "x.lock";
  ASSERT_TRUE(FileLock::acquire(path, 0ms));

  test_support::write_file(dir / "other", "");
  const int other = ::open((dir / "other").c_str(), O_RDONLY | O_CLOEXEC);
  auto refused = FileLock::adopt(other, path, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, common::IoErrorKind::NotFound);
  EXPECT_EQ(::close(other), 0) << "a descriptor of another file is left open";
}

}  // namespace
