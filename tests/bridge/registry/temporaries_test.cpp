#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "bridge/registry/temporaries.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace temporaries = bridge::registry::temporaries;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// A temporary name must fit in a directory entry (255 bytes), so a save of a
// document with a long name can be written at all. Names that fit keep the
// form ".{name}.marl-bridge-{pid}.tmp" exactly; longer ones get a short form
// that is still one per file and process, and still recognised as ours.
TEST(TemporaryNames, TheFullFormWheneverItFitsAndAShortOneOtherwise) {
  struct Case {
    const char* name;
    std::string (*make)(std::size_t bytes);
  } kinds[] = {
      {"ASCII", [](std::size_t n) { return std::string(n, 'n'); }},
      // Two-byte characters from an odd offset, so a cut at a fixed length
      // may fall inside one.
      {"two-byte characters",
       [](std::size_t n) {
         std::string out = "a";
         while (out.size() + 2 <= n) out += "\xC3\xA9";
         return out;
       }},
      // Each invalid byte becomes U+FFFD, three bytes, in the name's text.
      {"invalid UTF-8", [](std::size_t n) { return std::string(n / 3 + 1, '\xFF'); }},
  };
  for (const auto& kind : kinds) {
    for (std::size_t bytes = 200; bytes <= 255; ++bytes) {
      const std::string name = kind.make(bytes);
      std::string sibling = name;  // another file whose name starts the same
      sibling.back() = sibling.back() == 'x' ? 'y' : 'x';
      for (const pid_t pid : {1, 12345, 4194304, INT_MAX}) {
        SCOPED_TRACE(testing::Message() << kind.name << ", " << name.size() << " bytes, pid " << pid);
        const std::string tail = ".marl-bridge-" + std::to_string(pid) + ".tmp";
        const std::string full = "." + common::lossy_utf8(name) + tail;
        const std::string got = temporaries::temporary_name(name, pid);
        if (full.size() <= 255) {
          EXPECT_EQ(got, full);
        } else {
          EXPECT_LE(got.size(), 255u);
          EXPECT_TRUE(got.starts_with(".")) << got;
          EXPECT_TRUE(got.ends_with(tail)) << got;
          EXPECT_TRUE(common::is_valid_utf8(got)) << got;
          EXPECT_NE(got, temporaries::temporary_name(sibling, pid));
        }
        EXPECT_EQ(temporaries::temporary_owner(got, name), pid);
        EXPECT_EQ(temporaries::temporary_owner(got, sibling), std::nullopt);
      }
    }
  }
}

SystemClock::time_point time_of(const timespec& stamp) {
  return SystemClock::from_time_t(stamp.tv_sec) +
         std::chrono::duration_cast<SystemClock::duration>(std::chrono::nanoseconds(stamp.tv_nsec));
}

// A temporary file of a process that looks gone may still be a save in
// progress (of a bridge in another process namespace, where that process
// lives) or a user's own file. It goes only as a regular file of this user
// that nothing has written or changed for ten minutes: the clean-up is run
// that long after the file's last change, or just short of it.
TEST(AbandonedTemporaries, OnlyFilesOfThisUserUntouchedForTenMinutesGo) {
  const pid_t dead = test_support::process_that_died();
  ASSERT_GT(dead, 0);
  const std::string name = "a.md";
  const std::string temporary = temporaries::temporary_name(name, dead);
  struct Case {
    const char* name;
    // Changes the new file; 0 when it did.
    int (*prepare)(const char* file);
    SystemClock::duration after_last_change;
    bool removed;
    bool needs_root = false;
  } cases[] = {
      {"fresh", [](const char*) { return 0; }, 0s, false},
      {"just short of ten minutes", [](const char*) { return 0; }, 10min - 1s, false},
      {"ten minutes", [](const char*) { return 0; }, 10min, true},
      {"an hour", [](const char*) { return 0; }, 1h, true},
      // Setting the modification time back is itself a change.
      {"modification time set back",
       [](const char* file) {
         const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
         return ::utimensat(AT_FDCWD, file, times, 0);
       },
       1min, false},
      {"another user's", [](const char* file) { return ::chown(file, 65534, 65534); }, 1h, false, true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root may give a file away
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path file = dir / temporary;
    test_support::write_file(file, "partial");
    ASSERT_EQ(c.prepare(file.c_str()), 0) << std::strerror(errno);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    const auto last_change = std::max(time_of(info.st_mtim), time_of(info.st_ctim));
    const common::UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    temporaries::remove_abandoned(directory.get(), name, last_change + c.after_last_change);
    EXPECT_EQ(!fs::exists(file), c.removed);
  }
}

}  // namespace
