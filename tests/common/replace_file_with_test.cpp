#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "support/other_user.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

TEST(ReplaceFileWith, ChunksArriveInOrderUnderTheRequestedMode) {
  test_support::TempDir dir;
  const fs::path target = dir / "state.json";
  test_support::write_file(target, "old");
  auto done = common::replace_file_with(target, "state.json", {0600, true, false}, [](common::NewFile& file) {
    for (const char* chunk : {"one ", "two ", "", "three"}) {
      if (auto written = file.append(chunk); !written) return written;
    }
    return std::expected<void, common::IoError>{};
  });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(test_support::read_file(target), "one two three");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// A write that fails half-way must leave the old file as it was: the
// failure is answered, the temporary file goes with what was written to it,
// and the next replacement works as usual.
TEST(ReplaceFileWith, FailedWriteLeavesTheTargetAsItWas) {
  test_support::TempDir dir;
  const fs::path target = dir / "state.json";
  test_support::write_file(target, "old");
  auto failed = common::replace_file_with(target, "state.json", {}, [](common::NewFile& file) {
    if (auto written = file.append("half"); !written) return written;
    return std::expected<void, common::IoError>{std::unexpect, common::IoError::from_os(ENOSPC)};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code, ENOSPC);
  EXPECT_EQ(test_support::read_file(target), "old");
  // A failed write removes what it wrote: a full disk is not left full.
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));

  ASSERT_TRUE(common::replace_file(target, "new", "state.json", {}));
  EXPECT_EQ(test_support::read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// The discovery file and the settings are replaced whoever locks what: a
// lock only another process of this user can keep holds the write up for
// the turn's patience and no longer, and no wait skips the write. Another
// user's lock of the directory holds it up not at all.
TEST(ReplaceFile, NoLockSkipsTheWriteAndNoOtherUsersHoldsItUp) {
  using namespace std::chrono_literals;
  struct Held {
    std::optional<test_support::OtherUserLock> other;
    int own = -1;
    ~Held() {
      if (own >= 0) ::close(own);
    }
  };
  struct Case {
    std::string name;
    std::function<bool(const fs::path& dir, const fs::path& root, Held& held)> lock;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  const std::vector<Case> cases{
      {"another user locks the directory",
       [](const fs::path& dir, const fs::path& root, Held& held) {
         auto taken = test_support::OtherUserLock::take(dir, root);
         if (taken) held.other.emplace(std::move(*taken));
         return held.other.has_value();
       },
       0ms, 1s},
      {"a process of this user keeps the turn",
       [](const fs::path& dir, const fs::path&, Held& held) {
         held.own = ::open((dir / common::kWriteTurnFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
         return held.own >= 0 && ::flock(held.own, LOCK_EX) == 0;
       },
       common::kWriteTurnPatience, common::kWriteTurnPatience + 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    const fs::path dir = root / "app-data";
    fs::create_directories(dir);
    Held held;
    if (!c.lock(dir, root.path(), held)) {
      if (::geteuid() == 0) ADD_FAILURE() << "could not lock";
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(common::replace_file(dir / "state.json", "new", "state.json", {}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(test_support::read_file(dir / "state.json"), "new");
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
