// A registered file opened by its whole path in one call keeps every refusal
// of the open of its directory and the look-up of its name there: no link
// followed anywhere on the path, nothing but a regular file kept, and its
// metadata the very metadata fstat gives.
#include "bridge/registry/open.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bridge/registry/hashes.h"
#include "common/unique_fd.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace files = bridge::registry::files;
namespace hashes = bridge::registry::hashes;
using files::OpenFailure;
using test_support::TempDir;

TEST(OpenRegularPath, RefusesWhatTheStepwiseOpenRefuses) {
  TempDir dir;
  const fs::path notes = dir / "notes";
  test_support::write_file(notes / "a.md", "# A\n");
  fs::create_directory_symlink(notes, dir / "linked");
  fs::create_symlink(notes / "a.md", notes / "link.md");
  fs::create_directory(notes / "folder.md");
  ASSERT_EQ(::mkfifo((notes / "pipe.md").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((notes / "null.md").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  }

  struct Case {
    std::string name;
    fs::path path;
    std::optional<OpenFailure> failure;  // none: opened
  } cases[] = {
      {"a regular file", notes / "a.md", std::nullopt},
      {"spelled with a redundant separator", dir.path().native() + "/notes//a.md", std::nullopt},
      {"a link as the last name", notes / "link.md", OpenFailure::NotRegular},
      {"a link to a directory on the way", dir / "linked" / "a.md", OpenFailure::NotRegular},
      {"a directory", notes / "folder.md", OpenFailure::NotRegular},
      {"a pipe (never waited on)", notes / "pipe.md", OpenFailure::NotRegular},
      {"a missing name", notes / "b.md", OpenFailure::Missing},
      {"a missing directory", dir / "gone" / "a.md", OpenFailure::Missing},
      {"a path that steps back", notes / ".." / "notes" / "a.md", OpenFailure::Missing},
      {"a relative path", "notes/a.md", OpenFailure::Missing},
      {"a file on the way", notes / "a.md" / "b.md", OpenFailure::OpenFailed},
  };
  for (const auto& c : cases) {
    const auto opened = files::open_regular_path(c.path);
    if (!c.failure) {
      ASSERT_TRUE(opened) << c.name << ": " << static_cast<int>(opened.error().failure);
      struct stat info {};
      ASSERT_EQ(::fstat(opened->fd.get(), &info), 0);
      EXPECT_TRUE(hashes::stamp_of(opened->info) == hashes::stamp_of(info)) << c.name;
      EXPECT_EQ(opened->info.st_mode, info.st_mode) << c.name;
      EXPECT_EQ(opened->info.st_nlink, info.st_nlink) << c.name;
      EXPECT_EQ(opened->info.st_uid, info.st_uid) << c.name;
      EXPECT_EQ(opened->info.st_blocks, info.st_blocks) << c.name;
      EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY) << c.name;
      EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
      continue;
    }
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().failure, *c.failure) << c.name;
  }
  if (root) {
    // A device opens without waiting, and is refused after the open.
    const auto device = files::open_regular_path(notes / "null.md");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().failure, OpenFailure::NotRegular);
  }
}

// Both opens tell the mount the file lies on, the same for files on one
// mount, and other for files on another.
TEST(OpenRegularPath, TellsTheMountOfTheFile) {
  TempDir dir;
  test_support::write_file(dir / "a.md", "a");
  test_support::write_file(dir / "b.md", "b");
  const auto a = files::open_regular_path(dir / "a.md");
  const auto b = files::open_regular_path(dir / "b.md");
  const auto proc = files::open_regular_path(fs::path("/proc") / std::to_string(::getpid()) / "status");
  ASSERT_TRUE(a && b && proc);
  if (a->mount == 0) GTEST_SKIP() << "this kernel does not tell a mount's lasting id";
  EXPECT_EQ(a->mount, b->mount);
  EXPECT_NE(a->mount, proc->mount);
  const common::UniqueFd directory(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto at = files::open_regular_at(directory.get(), "a.md");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->mount, a->mount);
}

}  // namespace
