// The waiting helper's mark is one per app-data directory, however the
// directory is written: runs that spell it differently must still find the
// helper that waits for it. It lives in the runtime directory only where no
// other user can make it.
#include "cli/waiting_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using common::PresenceMarkPlace;
using marl_bridge::waiting_helper_mark_name;
using marl_bridge::waiting_helper_mark_place;

// The name depends on the directory as resolved against the current directory, so relative,
// trailing-slash and "."/".." spellings agree. A sibling ("data2") and the parent directory must
// differ.
TEST(WaitingHelperMark, OneNamePerDirectoryHoweverItIsWritten) {
  const fs::path cwd = fs::current_path();
  const fs::path dir = cwd / "data";
  const std::string name = waiting_helper_mark_name(dir);
  // 107 is the 108-byte sun_path of a Unix socket address less the leading null byte of an
  // abstract name.
  EXPECT_LE(name.size(), 107u) << "fits an abstract socket name";
  for (const fs::path& spelling : {fs::path("data"), fs::path("./data/"), dir / "", dir / "." / ".." / "data"}) {
    EXPECT_EQ(waiting_helper_mark_name(spelling), name) << spelling;
  }
  for (const fs::path& other : {cwd / "data2", cwd}) {
    EXPECT_NE(waiting_helper_mark_name(other), name) << other;
  }
}

// A socket file is used only when XDG_RUNTIME_DIR is an absolute path to an existing directory,
// not a link, open to its owner alone, and shallow enough that the file's path fits. Every other
// case falls back to the same abstract name.
TEST(WaitingHelperMark, LivesInTheRuntimeDirectoryOnlyWhenNoOtherUserCanMakeItThere) {
  const test_support::TempDir temp;
  const auto directory = [&temp](const std::string& name, fs::perms perms) {
    const fs::path dir = temp / name;
    fs::create_directories(dir);
    fs::permissions(dir, perms);
    return dir;
  };
  const fs::path private_dir = directory("private", fs::perms::owner_all);
  const fs::path shared_dir = directory("shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Even execute permission alone for others disqualifies the directory.
  const fs::path open_dir = directory("open", fs::perms::owner_all | fs::perms::others_exec);
  // The link leads to the private directory, yet the rows expect it to be refused, so the value is
  // not followed through a link.
  fs::create_directory_symlink(private_dir, temp / "link");
  // Deep enough that a socket file's path there no longer fits its address.
  const fs::path deep_dir = directory(std::string(100, 'd'), fs::perms::owner_all);
  const fs::path app_data = temp / "app-data";
  const std::string abstract_name = waiting_helper_mark_name(app_data);

  struct Case {
    std::string what;
    std::optional<std::string> runtime_dir;
    // When set, this is the directory expected to hold the socket file; when empty, the abstract
    // name is expected.
    std::optional<fs::path> file_in;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"relative", "private", std::nullopt},
      {"private", private_dir.string(), private_dir},
      {"private, with a trailing slash", private_dir.string() + "/", private_dir},
      {"open to the group", shared_dir.string(), std::nullopt},
      {"open to others", open_dir.string(), std::nullopt},
      {"a link to a private one", (temp / "link").string(), std::nullopt},
      {"missing", (temp / "missing").string(), std::nullopt},
      {"a file", (temp / "file").string(), std::nullopt},
      {"too deep", deep_dir.string(), std::nullopt},
  };
  test_support::write_file(temp / "file", "");
  const fs::path cwd = fs::current_path();
  // The current directory becomes temp so that the "relative" row resolves to a real private
  // directory; it is restored after the loop.
  fs::current_path(temp.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ScopedEnv sets the variable for this row, or unsets it for nullopt, and puts back the old
    // value when the row ends.
    const test_support::ScopedEnv variable("XDG_RUNTIME_DIR", c.runtime_dir);
    const PresenceMarkPlace place = waiting_helper_mark_place(app_data);
    if (c.file_in) {
      EXPECT_EQ(place.kind, PresenceMarkPlace::Kind::SocketFile);
      EXPECT_EQ(fs::path(place.name).parent_path(), *c.file_in);
      EXPECT_LE(place.name.size(), 107u);
      // Within one runtime directory, the file name still follows the app-data directory: a
      // trailing slash keeps it, and another directory changes it.
      EXPECT_EQ(waiting_helper_mark_place(app_data / "").name, place.name);
      EXPECT_NE(waiting_helper_mark_place(temp / "other").name, place.name);
    } else {
      EXPECT_EQ(place.kind, PresenceMarkPlace::Kind::AbstractName);
      EXPECT_EQ(place.name, abstract_name);
    }
  }
  fs::current_path(cwd);
}

TEST(WaitingHelperMark, ARuntimeDirectoryOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory to another user";
  const test_support::TempDir temp;
  const fs::path dir = temp / "theirs";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  // This gives the directory to a different user id while keeping owner-only permissions, so only
  // its ownership can rule it out.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const test_support::ScopedEnv variable("XDG_RUNTIME_DIR", dir.string());
  EXPECT_EQ(waiting_helper_mark_place(temp / "app-data").kind, PresenceMarkPlace::Kind::AbstractName);
}

}  // namespace
