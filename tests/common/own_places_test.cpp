// The program's own state is used only where no other user can have put it:
// the directory must be this user's and closed to others' writes, the
// directories above it this user's or root's and closed to others' writes
// unless sticky, links on the way this user's or root's, and each file read
// this user's and closed to others' writes.
#include "common/own_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/files.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using common::UntrustedPlace;
using Fault = UntrustedPlace::Fault;

// Owner for paths meant to be another user's; lchown to it needs root, so every case that uses it
// is marked needs_root and skipped without root.
constexpr uid_t kOtherUid = 65534;

// The mode is set with chmod after creation so the umask cannot change it; only the last directory
// gets the mode and owner, and those made on the way keep the defaults. A failed ASSERT here
// leaves only this helper, not the test.
void make_dir(const fs::path& dir, mode_t mode, std::optional<uid_t> owner = std::nullopt) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  if (owner) {
    ASSERT_EQ(::lchown(dir.c_str(), *owner, *owner), 0);
  }
}

struct Expected {
  std::string at;  // the place at fault, relative to the test's directory; empty: trusted
  // Ignored when at is empty.
  Fault fault = Fault::OtherOwner;
};

void expect_verdict(const std::expected<void, UntrustedPlace>& verdict, const fs::path& base, const Expected& want) {
  if (want.at.empty()) {
    // gtest streams the message only when the check fails, so error() is read only when the
    // verdict holds one.
    EXPECT_TRUE(verdict) << verdict.error().what();
    return;
  }
  // Stops here on a passing verdict, where error() below could not be read.
  ASSERT_FALSE(verdict);
  // The fault is named by its full path; for example, base t and at h give t/h.
  EXPECT_EQ(verdict.error().path, base / want.at);
  EXPECT_EQ(verdict.error().fault, want.fault);
}

TEST(OwnPlaces, JudgesTheDirectoryAndEverythingAboveIt) {
  const test_support::TempDir temp;
  const fs::path t = temp.path();
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string dir;
    Expected want;
    bool needs_root = false;
  };
  // Each case works under its own letter, so what one case makes never lies on another's path.
  const Case cases[] = {
      {"own, 0755", [&] { make_dir(t / "a/app", 0755); }, "a/app", {}},
      {"own, 0700", [&] { make_dir(t / "b/app", 0700); }, "b/app", {}},
      {"own, writable by the group", [&] { make_dir(t / "c/app", 0775); }, "c/app", {"c/app", Fault::WritableByOthers}},
      {"own, writable by others", [&] { make_dir(t / "d/app", 0757); }, "d/app", {"d/app", Fault::WritableByOthers}},
      {"own, 0777 and sticky", [&] { make_dir(t / "e/app", 01777); }, "e/app", {"e/app", Fault::WritableByOthers}},
      {"another user's", [&] { make_dir(t / "f/app", 0755, kOtherUid); }, "f/app", {"f/app", Fault::OtherOwner}, true},
      {"another user's, 0777", [&] { make_dir(t / "g/app", 0777, kOtherUid); }, "g/app", {"g/app", Fault::OtherOwner},
       true},
      {"a parent anyone may write",
       [&] {
         make_dir(t / "h", 0777);
         make_dir(t / "h/app", 0755);
       },
       "h/app", {"h", Fault::WritableByOthers}},
      {"a sticky parent anyone may write", [&] {
         // Compare e: a sticky bit excuses a parent anyone may write, but not the judged directory
         // itself.
         make_dir(t / "i", 01777);
         make_dir(t / "i/app", 0755);
       },
       "i/app", {}},
      {"a parent of another user's",
       [&] {
         make_dir(t / "j", 0755, kOtherUid);
         make_dir(t / "j/app", 0755);
       },
       "j/app", {"j", Fault::OtherOwner}, true},
      {"missing, below a parent anyone may write", [&] { make_dir(t / "k", 0777); }, "k/x/app",
       {"k", Fault::WritableByOthers}},
      {"missing, below an own parent", [&] { make_dir(t / "l", 0755); }, "l/x/app", {}},
      {"an own link to an own directory",
       [&] {
         make_dir(t / "m/real", 0755);
         fs::create_directory_symlink(t / "m/real", t / "m/app");
       },
       "m/app", {}},
      {"another user's link to an own directory",
       [&] {
         make_dir(t / "n/real", 0755);
         fs::create_directory_symlink(t / "n/real", t / "n/app");
         // lchown changes the link itself, so only the link, not real, is another user's.
         ASSERT_EQ(::lchown((t / "n/app").c_str(), kOtherUid, kOtherUid), 0);
       },
       "n/app", {"n/app", Fault::OtherOwner}, true},
      {"a link into a directory anyone may write",
       [&] {
         // The judged path o/safe/app is a link, and its target's parent o/open is what anyone may
         // write, so the verdict follows the link and names the target side.
         make_dir(t / "o/open", 0777);
         make_dir(t / "o/open/real", 0755);
         make_dir(t / "o/safe", 0755);
         fs::create_directory_symlink(t / "o/open/real", t / "o/safe/app");
       },
       "o/safe/app", {"o/open", Fault::WritableByOthers}},
      {"a link on the way into a directory anyone may write",
       [&] {
         make_dir(t / "p/open", 0777);
         make_dir(t / "p/open/inner/app", 0755);
         // Here the link is a parent, p/via, and the fault is still found at p/open above the
         // directory it leads to.
         fs::create_directory_symlink(t / "p/open/inner", t / "p/via");
       },
       "p/via/app", {"p/open", Fault::WritableByOthers}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    // Cases are made only when run, so a skipped root-only case leaves nothing behind.
    c.make();
    // Where the directory does not exist, as in k/x/app, the nearest existing parent is judged, so
    // k's 0777 is the fault while l passes.
    expect_verdict(common::check_own_directory(t / c.dir), t, c.want);
  }
}

TEST(OwnPlaces, ARelativeDirectoryIsJudgedFromTheCurrentOne) {
  const test_support::TempDir temp;
  // The relative path below does not exist, so its first existing place is the current directory,
  // open, whose mode 0777 is the fault.
  make_dir(temp / "open", 0777);
  const fs::path cwd = fs::current_path();
  fs::current_path(temp / "open");
  const auto verdict = common::check_own_directory("Library/Application Support/app");
  // The working directory is put back before any check, so a failing expectation cannot leave
  // later tests inside open.
  fs::current_path(cwd);
  expect_verdict(verdict, temp.path(), {"open", Fault::WritableByOthers});
}

TEST(OwnPlaces, JudgesFilesAndReadsOnlyOwnOnes) {
  const test_support::TempDir temp;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    mode_t mode;
    std::optional<uid_t> owner;
    std::optional<Fault> fault;
  };
  const Case cases[] = {
      {"own, 0600", 0600, std::nullopt, std::nullopt},
      {"own, 0644", 0644, std::nullopt, std::nullopt},
      {"own, writable by the group", 0620, std::nullopt, Fault::WritableByOthers},
      {"own, writable by others", 0602, std::nullopt, Fault::WritableByOthers},
      {"another user's", 0600, kOtherUid, Fault::OtherOwner},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner && !root) continue;
    // n grows only for cases that run, giving each its own file f0, f1 and so on.
    const fs::path file = temp / ("f" + std::to_string(n++));
    test_support::write_file(file, "{}");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.owner) {
      ASSERT_EQ(::lchown(file.c_str(), *c.owner, *c.owner), 0);
    }
    const auto verdict = common::check_own_file(file);
    // The check fails exactly when a fault is expected, and then with that fault.
    EXPECT_EQ(!verdict, c.fault.has_value());
    if (!verdict && c.fault) {
      EXPECT_EQ(verdict.error().fault, *c.fault);
    }
    // With own_only, the read is refused as PermissionDenied on the same cases the check refuses.
    const auto read = common::read_file(file, {.max_bytes = 64, .own_only = true});
    EXPECT_EQ(read.has_value(), !c.fault.has_value());
    if (!read) {
      EXPECT_EQ(read.error().kind, common::IoErrorKind::PermissionDenied);
    }
    EXPECT_TRUE(common::read_file(file, {.max_bytes = 64})) << "read as before when own_only is not asked";
  }
  // A missing file is no fault.
  EXPECT_TRUE(common::check_own_file(temp / "missing"));
}

TEST(OwnPlaces, ADirectoryMadeHereIsNeverOpenToOthersWhateverTheUmask) {
  const test_support::TempDir temp;
  // With umask(0), any mode would pass through, so the 0755 found below must come from
  // create_own_directory itself; umask returns the old mask, which is put back right after.
  const mode_t before = ::umask(0);
  const auto made = common::create_own_directory(temp / "a" / "b" / "app");
  ::umask(before);
  ASSERT_TRUE(made) << made.error().to_string();
  for (const fs::path& dir : {temp / "a", temp / "a" / "b", temp / "a" / "b" / "app"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so these must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_TRUE(common::check_own_directory(temp / "a" / "b" / "app"));
  EXPECT_TRUE(common::create_own_directory(temp / "a" / "b" / "app")) << "an existing directory is fine";
}

}  // namespace
