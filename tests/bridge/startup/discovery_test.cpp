/*
 * Checks how a bridge discovery record is built, written and read back. The exact indented text
 * comes from `to_file_text`; `persist_to` and `load_from` are tested as a round trip through a
 * file that must end up with mode 0600 and leave no `.tmp` sibling, even when the parent
 * directories are missing or the temporary name is a symbolic link. A table of record texts fixes
 * which variations `load_from` accepts and which it rejects. The last test shows that rejected
 * content is reported as `InvalidData`, a missing file as `NotFound` and a cut-off text as
 * `UnexpectedEof`.
 */
#include "bridge/startup/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::discovery::DiscoveryRecord;
using test_support::TempDir;

// Fixed 64-character secrets let the layout test spell out the whole expected file text around
// them.
const std::string kSecretA(64, 'a');
const std::string kSecretB(64, 'b');

DiscoveryRecord sample_record() {
  // The round-trip test compares whole records, so a start time of 2^70 ms (about 1.18e21) shows
  // that writing and reading do not narrow the value to 64 bits.
  json::u128 started = static_cast<json::u128>(1) << 70;  // beyond 64 bits
  return DiscoveryRecord::create(9898, kSecretA, kSecretB, started, bridge::runtime::background_helper_metadata());
}

// A record text with the given members between the braces.
std::string record_text(const std::string& members) { return "{" + members + "}"; }

// The owner object shared by the reading cases; its lower-case "app" kind must be accepted, while
// the capitalised "App" case below must not.
const std::string kOwner = R"("owner":{"ownerKind":"app","ownerLabel":"Marl","buildVersion":"0.2.0"})";
// Ends in a comma so `kOwner` can follow directly: `record_text(kAllButOwner + kOwner)` is a
// complete, valid record.
const std::string kAllButOwner =
    R"("version":1,"port":9898,"registrationSecret":"r","proxySecret":"p","processId":7,"startedAtUnixMs":5,)";

// `create` fills in the version and the calling process's id itself, and `discovery_path` appends
// the fixed file name to the data directory.
TEST(DiscoveryRecord, CreateStampsVersionOneAndThisProcess) {
  const DiscoveryRecord record = sample_record();
  EXPECT_EQ(record.version, 1u);
  EXPECT_EQ(record.process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(record.port, 9898);
  EXPECT_EQ(bridge::discovery::discovery_path("/data"), fs::path("/data/browser_bridge.json"));
}

// The process id and start time are pinned so the text is deterministic; the owner comes from
// `background_helper_metadata` and is written with the kind "backgroundHelper". Keys appear in a
// fixed order with two-space indents, and there is no trailing newline.
TEST(DiscoveryFile, WrittenInTheIndentedLayout) {
  DiscoveryRecord record = sample_record();
  record.process_id = 42;
  record.started_at_unix_ms = 1700000000123;
  EXPECT_EQ(bridge::discovery::to_file_text(record),
            "{\n"
            "  \"version\": 1,\n"
            "  \"port\": 9898,\n"
            "  \"registrationSecret\": \"" +
                kSecretA +
                "\",\n"
                "  \"proxySecret\": \"" +
                kSecretB +
                "\",\n"
                "  \"processId\": 42,\n"
                "  \"startedAtUnixMs\": 1700000000123,\n"
                "  \"owner\": {\n"
                "    \"ownerKind\": \"backgroundHelper\",\n"
                "    \"ownerLabel\": \"Marl background bridge\",\n"
                "    \"buildVersion\": \"0.2.0\"\n"
                "  }\n"
                "}");
}

// Three directories on the path do not exist yet, so `persist_to` must create the parents before
// writing.
TEST(DiscoveryFile, WriteThenReadGivesTheSameRecordInAPrivateFile) {
  TempDir dir;
  const fs::path path = dir / "not/yet/there/browser_bridge.json";
  // With a zero mask, a file created with default permissions would be world-readable, so a 0600
  // result shows the mode is set explicitly rather than derived from the mask; the old mask is
  // restored at once.
  const mode_t old_mask = ::umask(0);  // the file must be private whatever the mask
  auto written = bridge::discovery::persist_to(sample_record(), path);
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().to_string();

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary file used for the write must be gone afterwards.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  auto read = bridge::discovery::load_from(path);
  ASSERT_TRUE(read) << read.error().to_string();
  // A fresh `sample_record()` compares equal because its process id is this process and its start
  // time is fixed.
  EXPECT_EQ(*read, sample_record());
}

// A link at the temporary name points to another file; the write must leave that file's "keep"
// untouched and end with a regular file, not a link, at the final path.
TEST(DiscoveryFile, TemporaryFileIsNeverWrittenThroughALink) {
  TempDir dir;
  const fs::path path = dir / "browser_bridge.json";
  const fs::path outside = dir / "outside.txt";
  test_support::write_file(outside, "keep");
  fs::create_symlink(outside, dir / "browser_bridge.json.tmp");

  ASSERT_TRUE(bridge::discovery::persist_to(sample_record(), path));
  EXPECT_EQ(test_support::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(bridge::discovery::load_from(path));
}

TEST(DiscoveryFile, ReadingRules) {
  // Each case is a whole file text. Accepted: a missing `proxySecret`, unknown keys with any
  // nested value, version 2, an owner kind tagged as an object, and the positional array form.
  // Rejected: a missing port or owner, a repeated key, a port of 65536, a negative process id, a
  // fractional time, a wrong-case kind, and text after the closing brace.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"all keys", record_text(kAllButOwner + kOwner), true},
      {"no proxySecret",
       record_text(R"("version":1,"port":1,"registrationSecret":"r","processId":7,)"
                   R"("startedAtUnixMs":5,)" +
                   kOwner),
       true},
      {"extra key of any value", record_text(R"("extra":{"deep":[1,2,{"x":null}]},)" + kAllButOwner + kOwner), true},
      {"version 2",
       record_text(R"("version":2,"port":1,"registrationSecret":"r","processId":7,"startedAtUnixMs":5,)" + kOwner),
       true},
      {"tagged owner kind",
       record_text(kAllButOwner + R"("owner":{"ownerKind":{"backgroundHelper":null},)"
                                  R"("ownerLabel":"x","buildVersion":"y"})"),
       true},
      {"array form", R"([1,9898,"r","p",7,5,["app","Marl","0.2.0"]])", true},
      {"missing port",
       record_text(R"("version":1,"registrationSecret":"r","processId":7,"startedAtUnixMs":5,)" + kOwner), false},
      {"missing owner",
       record_text(R"("version":1,"port":1,"registrationSecret":"r","processId":7,"startedAtUnixMs":5)"), false},
      {"duplicate key", record_text(R"("port":1,)" + kAllButOwner + kOwner), false},
      {"port too large",
       record_text(R"("version":1,"port":65536,"registrationSecret":"r","processId":7,)"
                   R"("startedAtUnixMs":5,)" +
                   kOwner),
       false},
      {"negative process id",
       record_text(R"("version":1,"port":1,"registrationSecret":"r","processId":-7,)"
                   R"("startedAtUnixMs":5,)" +
                   kOwner),
       false},
      {"fractional time",
       record_text(R"("version":1,"port":1,"registrationSecret":"r","processId":7,)"
                   R"("startedAtUnixMs":5.5,)" +
                   kOwner),
       false},
      {"capitalised owner kind",
       record_text(kAllButOwner + R"("owner":{"ownerKind":"App","ownerLabel":"x",)"
                                  R"("buildVersion":"y"})"),
       false},
      {"trailing text", record_text(kAllButOwner + kOwner) + " x", false},
  };
  // Every case overwrites the same file, so each read sees only that case's text.
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / "browser_bridge.json";
    test_support::write_file(path, c.text);
    auto read = bridge::discovery::load_from(path);
    // On an unexpected result, the case name and the reader's error text are printed.
    EXPECT_EQ(read.has_value(), c.ok) << c.name << ": " << (read ? "" : read.error().to_string());
    if (!read) {
      // Every content rejection, whatever its cause, must be `InvalidData`.
      EXPECT_EQ(read.error().kind, common::IoErrorKind::InvalidData) << c.name;
    }
  }
}

TEST(DiscoveryFile, ReadErrorsKeepTheirKind) {
  TempDir dir;
  const fs::path path = dir / "browser_bridge.json";
  // Nothing has been written yet, so this read must fail as `NotFound`.
  auto missing = bridge::discovery::load_from(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, common::IoErrorKind::NotFound);

  // The text stops in the middle of a value, which is reported as running out of input rather than
  // as invalid data.
  test_support::write_file(path, R"({"version":1,"port":)");
  auto cut = bridge::discovery::load_from(path);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, common::IoErrorKind::UnexpectedEof);

  test_support::write_file(path, record_text(kAllButOwner + kOwner));
  auto read = bridge::discovery::load_from(path);
  ASSERT_TRUE(read);
  // Spot-checks parsed fields, showing that a good file still loads after the failures above.
  EXPECT_EQ(read->proxy_secret, "p");
  EXPECT_EQ(read->owner.owner_label, "Marl");
}

}  // namespace
