/*
 * Checks that opening a path fails whenever a symbolic link lies anywhere on it, and that opening
 * beneath a directory also refuses to climb out of it. Each test gets a fresh tree from the
 * fixture and turns every open into one comparable string through outcome. Each test runs once per
 * Resolver value, so both resolvers must produce the same strings. The last test races a thread
 * that keeps swapping a directory on the path with a link to a folder outside.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "common/no_symlinks.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using common::Resolver;

// root/a/b/file, with links to it and to its directories, and a file
// outside the root. Each case is run by both resolvers, which must agree.
class NoSymlinks : public ::testing::TestWithParam<Resolver> {
 protected:
  // Absolute links (dir-link, out) and relative ones (file-link, dangling) are both made, so a
  // refusal cannot depend on how the target is written; out is the only link that leads outside
  // the root.
  NoSymlinks() {
    test_support::write_file(root() / "a" / "b" / "file", "inside");
    test_support::write_file(dir_ / "outside" / "file", "outside");
    fs::create_directory_symlink(root() / "a", root() / "dir-link");
    fs::create_symlink("b/file", root() / "a" / "file-link");
    fs::create_symlink("nowhere", root() / "a" / "dangling");
    fs::create_directory_symlink(dir_ / "outside", root() / "a" / "out");
  }
  fs::path root() const { return dir_ / "root"; }

  // The content of what was opened, or the errno of the failure.
  static std::string outcome(std::expected<common::UniqueFd, common::IoError> opened) {
    // The errno is written in decimal, so each expected string in the cases is built with
    // std::to_string of the same constant.
    if (!opened) return "errno " + std::to_string(opened.error().os_code);
    // The limit is far above the few bytes the fixture writes, so a successful open yields the
    // whole content, inside or outside.
    auto content = common::read_at_most(opened->get(), {.limit = 1024});
    return content ? content->bytes : "unreadable";
  }

  test_support::TempDir dir_;
};

TEST_P(NoSymlinks, AbsolutePaths) {
  const std::string r = root().native();
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {r + "/a/b/file", "inside"},
      {r + "//a/./b/file", "inside"},
      {r + "/a/b/../b/file", "inside"},
      {r + "/dir-link/b/file", "errno " + std::to_string(ELOOP)},
      {r + "/a/file-link", "errno " + std::to_string(ELOOP)},
      {r + "/a/dangling", "errno " + std::to_string(ELOOP)},
      {r + "/a/out/file", "errno " + std::to_string(ELOOP)},
      {r + "/a/missing", "errno " + std::to_string(ENOENT)},
      {r + "/a/b/file/x", "errno " + std::to_string(ENOTDIR)},
      {r + "/a/b/file/", "errno " + std::to_string(ENOTDIR)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(common::open_no_symlinks(c.path, O_RDONLY, GetParam())), c.outcome) << c.path;
  }
  // A path-only open refuses a final link too, rather than opening the link.
  EXPECT_EQ(common::open_no_symlinks(root() / "a" / "file-link", O_PATH | O_NOFOLLOW, GetParam()).error().os_code,
            ELOOP);
  EXPECT_TRUE(common::open_no_symlinks("/", O_PATH | O_DIRECTORY, GetParam()));
  // Only absolute paths are accepted here; a relative one is refused.
  EXPECT_FALSE(common::open_no_symlinks("relative/file", O_RDONLY, GetParam()));
}

TEST_P(NoSymlinks, PathsBeneathADirectory) {
  // The base is opened path-only, and every case is resolved relative to it; any way out of it, by
  // .. or by an absolute path, must give EXDEV.
  const common::UniqueFd top(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  const std::string loop = "errno " + std::to_string(ELOOP);
  const std::string escape = "errno " + std::to_string(EXDEV);
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {"a/b/file", "inside"},
      {"./a//b/file", "inside"},
      {"a/b/../../a/b/file", "inside"},
      {"dir-link/b/file", loop},
      {"a/file-link", loop},
      {"a/out/file", loop},
      {"../outside/file", escape},
      {"a/../../outside/file", escape},
      {"a/b/../../..", escape},
      {(dir_ / "outside" / "file").native(), escape},
      {"a/missing", "errno " + std::to_string(ENOENT)},
      {std::string("a/b/file\0x", 10), "errno 0"},  // refused, not read as a shorter name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(common::open_beneath(top.get(), c.path, O_RDONLY, GetParam())), c.outcome) << c.path;
  }
  EXPECT_TRUE(common::open_beneath(top.get(), ".", O_RDONLY | O_DIRECTORY, GetParam()));
}

// A second thread swaps a directory of the path with a link to a folder
// outside, again and again; whatever each open meets, it is never the file
// outside.
TEST_P(NoSymlinks, DirectorySwappedForALinkNeverLeadsOutside) {
  // Exchanging root/a with this link makes the name a on the path, at any moment, either the real
  // directory or a link to the outside folder, whose file holds outside.
  fs::create_directory_symlink(dir_ / "outside", root() / "swap");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string a = (root() / "a").native(), b = (root() / "swap").native();
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  const common::UniqueFd top(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int inside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    const Resolver resolver = GetParam();
    for (const std::string& seen : {outcome(common::open_no_symlinks(root() / "a" / "b" / "file", O_RDONLY, resolver)),
                                    outcome(common::open_beneath(top.get(), "a/b/file", O_RDONLY, resolver)),
                                    outcome(common::open_beneath(top.get(), "a/file", O_RDONLY, resolver))}) {
      // ASSERT ends the test at the first open that reached the outside file; failures of other
      // kinds are allowed while the swap races.
      ASSERT_NE(seen, "outside");
      inside += seen == "inside";
    }
  }
  // The flipper checks stop on each pass, so it must be set before the join or the join never
  // returns.
  stop = true;
  flipper.join();
  // At least one open must have met the real directory, so the test cannot pass by failing every
  // open.
  EXPECT_GT(inside, 0);
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, NoSymlinks, ::testing::Values(Resolver::Kernel, Resolver::Walk),
                         [](const auto& info) { return info.param == Resolver::Kernel ? "Kernel" : "Walk"; });

}  // namespace
