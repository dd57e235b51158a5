#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/files.h"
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

}  // namespace
