#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "bridge/registry/temporaries.h"
#include "common/text.h"

namespace {

namespace temporaries = bridge::registry::temporaries;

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

}  // namespace
