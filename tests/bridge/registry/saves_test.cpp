// Saves that must not replace the document or leave files behind: a
// read-only document, a write that fails part-way, and the temporary files of
// bridges that died during a save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "bridge/registry/registry.h"
#include "bridge/registry/temporaries.h"
#include "common/unique_fd.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::registry::DocumentRegistry;
using bridge::registry::DocumentSnapshot;
using bridge::registry::RegistryErrorCase;
using test_support::TempDir;

// Runs `body` in a child process, for changes that must not reach the test
// process (limits, user ids); answers its exit status, -1 when it did not exit.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The clean-up that a save makes first, as a save would make it once the
// temporary files written now count as abandoned.
void remove_abandoned_later(const fs::path& directory, const std::string& name) {
  const common::UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  bridge::registry::temporaries::remove_abandoned(
      opened.get(), name, std::chrono::system_clock::now() + bridge::registry::temporaries::kAbandonedAfter + 1s);
}

std::string temporary_of(const std::string& name, pid_t pid) {
  return "." + name + ".marl-bridge-" + std::to_string(pid) + ".tmp";
}

// The names in a directory.
std::set<std::string> listing(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

class SavesTest : public ::testing::Test {
 protected:
  SavesTest() : registry_(std::string(64, 'c')) {
    test_support::write_file(file(), "# Original\n");
    token_ = registry_.register_markdown_path_with_asset_root(file(), std::nullopt)->token;
  }
  fs::path notes() const { return dir_ / "notes"; }
  fs::path file() const { return notes() / "a.md"; }
  // A save of new content over the file as it is now.
  bridge::registry::RegistryResult<DocumentSnapshot> save(const std::string& content) {
    auto before = registry_.read_document(token_);
    if (!before) return std::unexpected(before.error());
    return registry_.write_document(token_, content, before->hash, before->mtime);
  }

  TempDir dir_;
  DocumentRegistry registry_;
  std::string token_;
};

TEST_F(SavesTest, ReadOnlyDocumentIsNeverReplaced) {
  // Root may write any file, so for root only a file without any write bit
  // is read-only; for other users, any file they may not write.
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    bool refused;
  } cases[] = {{0444, true}, {0400, true}, {0640, false}, {0200, !root}, {0464, !root}};
  for (const auto& c : cases) {
    if (!root && (c.mode & 0400) == 0) continue;  // unreadable for the test itself
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    test_support::write_file(file(), "# Original\n");
    ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    auto saved = save("# New\n");
    if (!c.refused) {
      EXPECT_TRUE(saved);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().error_case, RegistryErrorCase::WriteFailed);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(test_support::read_file(file()), "# Original\n");
    EXPECT_EQ(listing(notes()), std::set<std::string>{"a.md"});
  }
}

// Run as root, the rule for other users is checked in a child process that
// becomes "nobody": a file of root's with mode 0644 in a folder anyone may
// write is read-only for it.
TEST_F(SavesTest, ReadOnlyForAnotherUserIsNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(notes().c_str(), 0777), 0);
  struct Case {
    mode_t mode;
    int expected;  // 0: refused with WriteFailed, 1: saved
  } cases[] = {{0644, 0}, {0666, 1}};
  for (const auto& c : cases) {
    test_support::write_file(file(), "# Original\n");
    ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
    const int status = in_child([&] {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 9;
      auto saved = save("# New\n");
      if (saved) return 1;
      return saved.error().error_case == RegistryErrorCase::WriteFailed ? 0 : 8;
    });
    EXPECT_EQ(status, c.expected) << std::oct << c.mode;
    EXPECT_EQ(test_support::read_file(file()), c.expected == 0 ? "# Original\n" : "# New\n");
  }
}

// A save whose write fails part-way (here at a file-size limit, as on a full
// disk) removes its temporary file and leaves the document as it was.
TEST_F(SavesTest, FailedWriteRemovesItsTemporaryFile) {
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 9;
    auto saved = save(std::string(4096, 'x'));
    if (saved) return 1;
    return saved.error().error_case == RegistryErrorCase::WriteFailed ? 0 : 8;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test_support::read_file(file()), "# Original\n");
  EXPECT_EQ(listing(notes()), std::set<std::string>{"a.md"});
}

// Temporary files of this document left by processes that no longer run go
// with a save once they are old (see AbandonedTemporaries for the age and
// the owner); a fresh one may be a save in progress and stays. Those of
// running processes, of other documents and anything else that only looks
// like one stay.
TEST_F(SavesTest, SaveRemovesTemporaryFilesOfProcessesThatDied) {
  const pid_t dead = test_support::process_that_died();
  ASSERT_GT(dead, 0);

  const std::set<std::string> kept = {
      "a.md",
      temporary_of("a.md", 1),          // pid 1 always runs
      temporary_of("a.md", ::getppid()),
      temporary_of("b.md", dead),       // another document
      ".a.md.marl-bridge-0" + std::to_string(dead) + ".tmp",
      ".a.md.marl-bridge-.tmp",
      ".a.md.marl-bridge-" + std::to_string(dead) + ".tmp.bak",
  };
  for (const std::string& name : kept) {
    if (name != "a.md") test_support::write_file(notes() / name, "partial");
  }
  test_support::write_file(notes() / temporary_of("a.md", dead), "partial");
  ASSERT_TRUE(save("# New\n"));
  std::set<std::string> with_fresh = kept;
  with_fresh.insert(temporary_of("a.md", dead));
  EXPECT_EQ(listing(notes()), with_fresh);
  EXPECT_EQ(test_support::read_file(file()), "# New\n");
  remove_abandoned_later(notes(), "a.md");
  EXPECT_EQ(listing(notes()), kept);

  // One that is not a plain file is left alone too.
  fs::create_directory(notes() / temporary_of("a.md", dead));
  ASSERT_TRUE(save("# Newer\n"));
  remove_abandoned_later(notes(), "a.md");
  EXPECT_TRUE(fs::is_directory(notes() / temporary_of("a.md", dead)));
}

// A name of up to 255 bytes leaves no room for ".{name}.marl-bridge-{pid}.tmp";
// such a document is saved all the same, through a shorter temporary name,
// and leaves nothing behind.
TEST(LongNamedDocuments, AreSavedWithoutLeavingATemporaryFile) {
  for (const std::string& name : {std::string(237, 'n') + ".md", std::string(247, 'n') + ".md",
                                  std::string(252, 'n') + ".md", "a" + std::string(250, 'n') + ".csv"}) {
    SCOPED_TRACE(name.size());
    TempDir dir;
    const fs::path file = dir / "notes" / name;
    test_support::write_file(file, "# Original\n");
    DocumentRegistry registry(std::string(64, 'c'));
    auto registered = registry.register_markdown_path_with_asset_root(file, std::nullopt);
    ASSERT_TRUE(registered);
    auto before = registry.read_document(registered->token);
    ASSERT_TRUE(before);
    auto saved = registry.write_document(registered->token, "# New\n", before->hash, before->mtime);
    ASSERT_TRUE(saved) << bridge::registry::error_case_name(saved.error().error_case);
    EXPECT_EQ(test_support::read_file(file), "# New\n");
    EXPECT_EQ(listing(dir / "notes"), std::set<std::string>{name});
  }
}

// The short temporary names of a long-named document left by processes that
// died go too once old; those of running processes and of another document
// whose name starts the same stay.
TEST(LongNamedDocuments, SaveRemovesShortTemporaryFilesOfProcessesThatDied) {
  const pid_t dead = test_support::process_that_died();
  ASSERT_GT(dead, 0);
  const std::string name = std::string(240, 'n') + ".md";
  const std::string other = std::string(240, 'n') + ".csv";
  using bridge::registry::temporaries::temporary_name;
  TempDir dir;
  const fs::path notes = dir / "notes";
  const std::set<std::string> kept = {
      name,
      temporary_name(name, 1),
      temporary_name(name, ::getppid()),
      temporary_name(other, dead),
  };
  for (const std::string& entry : kept) test_support::write_file(notes / entry, "partial");
  test_support::write_file(notes / temporary_name(name, dead), "partial");
  ASSERT_EQ(listing(notes).size(), kept.size() + 1);

  DocumentRegistry registry(std::string(64, 'c'));
  auto registered = registry.register_markdown_path_with_asset_root(notes / name, std::nullopt);
  ASSERT_TRUE(registered);
  auto before = registry.read_document(registered->token);
  ASSERT_TRUE(before);
  ASSERT_TRUE(registry.write_document(registered->token, "# New\n", before->hash, before->mtime));
  EXPECT_EQ(listing(notes).size(), kept.size() + 1) << "a fresh one stays";
  EXPECT_EQ(test_support::read_file(notes / name), "# New\n");
  remove_abandoned_later(notes, name);
  EXPECT_EQ(listing(notes), kept);
}

}  // namespace
