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
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A lock that only this user may take: what stands at its name is taken
// only when it is a regular file of this user's own that nobody else may
// open, and it is made so when missing.
TEST(FileLock, AnOwnerOnlyLockFileIsThisUsersOwnAndClosedToOthers) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& path)> plant;
    std::optional<common::IoErrorKind> refused;  // none: opened
  };
  const std::vector<Case> cases{
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"this user's, closed to others",
       [](const fs::path& path) {
         test_support::write_file(path, "");
         fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
       },
       std::nullopt},
      {"readable by the group",
       [](const fs::path& path) {
         test_support::write_file(path, "");
         fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
       },
       common::IoErrorKind::PermissionDenied},
      {"writable by others",
       [](const fs::path& path) {
         test_support::write_file(path, "");
         fs::permissions(path, fs::perms::owner_read | fs::perms::others_write);
       },
       common::IoErrorKind::PermissionDenied},
      {"another user's",
       [](const fs::path& path) {
         test_support::write_file(path, "");
         fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() == 0 ? std::optional(common::IoErrorKind::PermissionDenied) : std::nullopt},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       common::IoErrorKind::InvalidInput},
      {"a link to this user's lock file",
       [](const fs::path& path) {
         test_support::write_file(path.parent_path() / "real.lock", "");
         fs::permissions(path.parent_path() / "real.lock", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(path.parent_path() / "real.lock", path);
       },
       common::IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path path = dir / "d" / "x.lock";
    fs::create_directories(path.parent_path());
    c.plant(path);
    const auto started = Clock::now();
    auto opened = FileLock::open_owner_only(path);
    EXPECT_LT(Clock::now() - started, 1s);
    if (!c.refused) {
      ASSERT_TRUE(opened) << opened.error().to_string();
      struct stat info {};
      ASSERT_EQ(::fstat(opened->get(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, *c.refused) << opened.error().to_string();
  }
}

TEST(FileLock, ALockThatCannotBeMadeFailsAtOnce) {
  test_support::TempDir dir;
  test_support::write_file(dir / "file", "");
  const auto started = Clock::now();
  auto lock = FileLock::acquire(dir / "file" / "x.lock", 10s);
  EXPECT_FALSE(lock);
  EXPECT_LT(Clock::now() - started, 1s);
}

// Only a regular file is a lock. Whatever else stands at the lock's path
// fails at once and is left as it is: a FIFO (whose open would otherwise wait
// for a writer that never comes), a link (never followed), a directory.
TEST(FileLock, WhatIsNotARegularFileFailsAtOnce) {
  test_support::TempDir dir;
  test_support::write_file(dir / "target", "");
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& target);
  } cases[] = {
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".lock");
    c.make(path, dir / "target");
    auto attempt = std::async(std::launch::async, [&path] { return FileLock::acquire(path, 10s).has_value(); });
    const bool ended = attempt.wait_for(2s) == std::future_status::ready;
    if (!ended) {
      // A writer lets a blocked open of the FIFO go, so the test can end.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      attempt.wait();
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(ended) << "the attempt blocked";
    EXPECT_FALSE(attempt.get());
    EXPECT_EQ(fs::symlink_status(dir / "target").type(), fs::file_type::regular);
  }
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

// A parent that waited for the lock in vain hands down the lock file all
// the same: the child tries it once and is told at once that another holds
// it, not that nothing was handed down.
TEST(FileLock, AHandedDownFileWithoutTheLockIsRefusedAtOnce) {
  test_support::TempDir dir;
  const fs::path path = dir / "x.lock";
  const auto holder = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(holder);
  auto file = FileLock::open_file(path);
  ASSERT_TRUE(file);
  const auto started = std::chrono::steady_clock::now();
  auto adopted = FileLock::adopt(::dup(file->get()), path, 0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().kind, common::IoErrorKind::TimedOut);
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
