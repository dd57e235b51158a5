// The waiting helper's mark is one per app-data directory, however the
// directory is written: runs that spell it differently must still find the
// helper that waits for it.
#include "cli/waiting_helper.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using marl_bridge::waiting_helper_mark_name;

TEST(WaitingHelperMark, OneNamePerDirectoryHoweverItIsWritten) {
  const fs::path cwd = fs::current_path();
  const fs::path dir = cwd / "data";
  const std::string name = waiting_helper_mark_name(dir);
  EXPECT_LE(name.size(), 107u) << "fits an abstract socket name";
  for (const fs::path& spelling : {fs::path("data"), fs::path("./data/"), dir / "", dir / "." / ".." / "data"}) {
    EXPECT_EQ(waiting_helper_mark_name(spelling), name) << spelling;
  }
  for (const fs::path& other : {cwd / "data2", cwd}) {
    EXPECT_NE(waiting_helper_mark_name(other), name) << other;
  }
}

}  // namespace
