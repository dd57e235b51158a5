/*
 * Drives a DocumentRegistry through reads, status queries and saves of one registered Markdown
 * note, and checks each answer against the file on disk. The fixture registers notes/a.md in a
 * temporary directory and waits until that registration is stored. Most tests then change the
 * file, or whatever stands at its name, from outside, and check the error case or snapshot that
 * comes back. A save is conditional on the hash and millisecond modification time from an earlier
 * read; a mismatch answers StaleWrite with the current snapshot. Some tests move the hashing clock
 * with hashes::set_clock and put it back with a scope guard.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/registry/registry.h"
#include "bridge/secrets/secrets.h"
#include "bridge/registry/hashes.h"
#include "support/loopback_support.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentRegistry;
using bridge::registry::DocumentSnapshot;
using bridge::registry::FileStatus;
using bridge::registry::RegistryErrorCase;
using bridge::sha256_hex;
using test_support::TempDir;
namespace hashes = bridge::registry::hashes;

const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class DocumentsTest : public ::testing::Test {
 protected:
  // registry_ is built from dir_, which works only because dir_ is declared before it; the body
  // then writes the note before registering it.
  DocumentsTest() : registry_(std::string(64, 'e'), dir_ / "store" / "document_registry.json") {
    test_support::write_file(file(), "# Original\n");
    // Stderr is captured around registration and thrown away, so whatever registration prints
    // stays out of the test output.
    testing::internal::CaptureStderr();
    const auto registered = registry_.register_markdown_path_with_asset_root(file(), std::nullopt);
    token_ = registered->token;
    // Waits for the store ticket, so later tests, such as the one that compares the store file
    // before and after, start from a store already written.
    registry_.wait_persisted(registered->store_ticket, std::chrono::seconds(10));
    testing::internal::GetCapturedStderr();
  }
  fs::path file() const { return dir_ / "notes" / "a.md"; }
  // Name a save is expected to use for its temporary file beside the note, built from this
  // process's id; tests occupy this name to steer a save.
  fs::path temporary() const { return dir_ / "notes" / (".a.md.marl-bridge-" + std::to_string(::getpid()) + ".tmp"); }
  // Dereferences the result, so it is only for reads expected to succeed; error_of_read is for
  // reads expected to fail.
  DocumentSnapshot read() { return *registry_.read_document(token_); }
  RegistryErrorCase error_of_read() { return registry_.read_document(token_).error().error_case; }

  TempDir dir_;
  DocumentRegistry registry_;
  std::string token_;
};

TEST_F(DocumentsTest, ReadGivesContentHashTimeAndNames) {
  const DocumentSnapshot snapshot = read();
  EXPECT_EQ(snapshot.content, "# Original\n");
  EXPECT_EQ(snapshot.hash, sha256_hex("# Original\n"));
  EXPECT_EQ(snapshot.display_name, "a.md");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The snapshot time is the modification time in whole milliseconds: for example, 1700000000 s
  // and 123456789 ns give 1700000000123.
  EXPECT_EQ(snapshot.mtime, static_cast<json::u128>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000);

  auto status = registry_.status(token_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->file_status, FileStatus::Ready);
  EXPECT_EQ(status->hash, snapshot.hash);
  EXPECT_EQ(status->mtime, snapshot.mtime);
  // Pins the JSON field names, their order and the lower-case spellings of kind and status.
  EXPECT_EQ(json::to_compact(*status), R"({"displayName":"a.md","displayPath":")" + status->display_path +
                                           R"(","kind":"markdown","fileStatus":"ready","hash":")" + snapshot.hash +
                                           R"(","mtime":)" + json::u128_to_string(snapshot.mtime) + "}");
}

TEST_F(DocumentsTest, UnknownTokenForEveryOperation) {
  EXPECT_EQ(registry_.read_document("nope").error().error_case, RegistryErrorCase::UnknownToken);
  EXPECT_EQ(registry_.status("nope").error().error_case, RegistryErrorCase::UnknownToken);
  // Even a save with an empty expected hash and a zero time answers UnknownToken.
  EXPECT_EQ(registry_.write_document("nope", "x", "", 0).error().error_case, RegistryErrorCase::UnknownToken);
}

TEST_F(DocumentsTest, FileThatIsNoLongerThereIsGone) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& file);
  } cases[] = {
      {"deleted", [](const fs::path& f) { fs::remove(f); }},
      {"replaced by a directory",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
      {"replaced by a link to a copy",
       [](const fs::path& f) {
         // A link to a moved copy with the same content still counts as gone, so the name must
         // still be the registered file itself.
         fs::rename(f, f.parent_path() / "moved.md");
         fs::create_symlink(f.parent_path() / "moved.md", f);
       }},
      {"parent directory renamed",
       [](const fs::path& f) { fs::rename(f.parent_path(), f.parent_path().parent_path() / "renamed"); }},
      {"parent directory replaced by a link to it",
       [](const fs::path& f) {
         const fs::path moved = f.parent_path().parent_path() / "moved";
         fs::rename(f.parent_path(), moved);
         // The path still resolves through the directory link, yet the note counts as gone.
         fs::create_directory_symlink(moved, f.parent_path());
       }},
      {"replaced by a pipe",
       [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A fresh directory and registry for each case, with no store path, so that no case sees
    // another's changes.
    DocumentRegistry registry(std::string(64, 'f'));
    const fs::path f = dir / "notes" / "a.md";
    test_support::write_file(f, "x");
    const std::string token = registry.register_markdown_path_with_asset_root(f, std::nullopt)->token;
    c.change(f);
    // Whatever the change, both a read and a save answer FileGone.
    EXPECT_EQ(registry.read_document(token).error().error_case, RegistryErrorCase::FileGone) << c.name;
    EXPECT_EQ(registry.write_document(token, "y", sha256_hex("x"), 0).error().error_case, RegistryErrorCase::FileGone)
        << c.name;
    // Status does not fail: it reports Deleted, keeps the display name and leaves hash and time
    // empty, which the JSON shows as null.
    auto status = registry.status(token);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->file_status, FileStatus::Deleted);
    EXPECT_EQ(status->display_name, "a.md");
    EXPECT_FALSE(status->hash);
    EXPECT_FALSE(status->mtime);
    EXPECT_EQ(json::to_compact(*status), R"({"displayName":"a.md","displayPath":")" + status->display_path +
                                             R"(","kind":"markdown","fileStatus":"deleted","hash":null,"mtime":null})");
  }
}

// A stored path may spell the file with redundant separators or "."
// components; it still names the same file, which is not gone.
TEST(StoredDocuments, PathSpelledWithRedundantPartsIsTheSameFile) {
  TempDir dir;
  const fs::path file = dir / "notes" / "a.md";
  test_support::write_file(file, "x");
  const fs::path store = dir / "document_registry.json";
  // The store file is written by hand for each spelling; the doubled separator and the "./" must
  // reach the same file for a read, a status and a save.
  for (const std::string& spelled : {dir.path().native() + "//notes/./a.md", file.native()}) {
    test_support::write_file(store, R"({"version":1,"tokenSecret":")" + std::string(64, 'a') +
                                         R"(","entries":[{"token":"t","path":")" + spelled + R"(","assetRoot":")" +
                                         (dir / "notes").native() + R"(","displayName":"a.md","displayPath":"a"}]})");
    const DocumentRegistry registry = DocumentRegistry::load_or_create(store);
    auto read = registry.read_document("t");
    ASSERT_TRUE(read) << spelled << ": " << bridge::registry::error_case_name(read.error().error_case);
    EXPECT_EQ(read->content, "x");
    auto status = registry.status("t");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->file_status, FileStatus::Ready) << spelled;
    // Uses the read's own hash and time, so the save is not stale.
    ASSERT_TRUE(registry.write_document("t", "y", read->hash, read->mtime)) << spelled;
    EXPECT_EQ(test_support::read_file(file), "y");
    // Puts the content back so the next spelling starts from "x" again.
    test_support::write_file(file, "x");
  }
}

TEST_F(DocumentsTest, ContentThatIsNotUtf8IsAReadFailureNotADeletion) {
  // Bytes that are not valid UTF-8 fail both a read and a status with ReadFailed, rather than
  // being reported as a deleted file.
  test_support::write_file(file(), "ok \xff\xfe");
  EXPECT_EQ(error_of_read(), RegistryErrorCase::ReadFailed);
  EXPECT_EQ(registry_.status(token_).error().error_case, RegistryErrorCase::ReadFailed);
}

TEST_F(DocumentsTest, FileSwappedForAPipeIsGoneAndNeverBlocks) {
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(error_of_read(), RegistryErrorCase::FileGone);
}

// Whether the thread `tid` of this process is inside open() (blocked there,
// for a writer of a pipe that nobody reads).
bool blocked_in_open(pid_t tid) {
  // The file starts with the number of the system call the thread is in, followed by a space, so a
  // prefix match on the numbers for open and openat tells whether the thread waits in open.
  const std::string syscall = test_support::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return syscall.starts_with(std::to_string(SYS_openat) + " ") || syscall.starts_with(std::to_string(SYS_open) + " ");
}

// A name that is no regular file is never opened by a read, a status or a
// save: opening a pipe, even without waiting, releases a writer blocked on
// it, and opening a device may act on it. Each operation answers FileGone,
// the writer stays where it is, and no open of the node is seen.
TEST_F(DocumentsTest, ANameThatIsNoRegularFileIsNeverOpened) {
  using Operation = std::function<RegistryErrorCase(DocumentRegistry&, const std::string&)>;
  // Status answers instead of failing when the file is gone, so its Deleted status is mapped to
  // FileGone; any other outcome becomes Io, which fails the check.
  const std::pair<const char*, Operation> operations[] = {
      {"read", [](DocumentRegistry& r, const std::string& t) { return r.read_document(t).error().error_case; }},
      {"status",
       [](DocumentRegistry& r, const std::string& t) {
         auto status = r.status(t);
         if (!status) return status.error().error_case;
         return status->file_status == FileStatus::Deleted ? RegistryErrorCase::FileGone : RegistryErrorCase::Io;
       }},
      {"save",
       [](DocumentRegistry& r, const std::string& t) {
         return r.write_document(t, "# New\n", std::string(64, '0'), 0).error().error_case;
       }},
  };
  enum class Node { Pipe, Device };
  for (const Node node : {Node::Pipe, Node::Device}) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(std::string(node == Node::Pipe ? "pipe, " : "device, ") + name);
      fs::remove(file());
      if (node == Node::Pipe) {
        ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
      } else if (::mknod(file().c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
        continue;  // making a device node needs root
      }
      // Watches the node for opens; because the watch is non-blocking, a read of it returns below
      // zero when no open was recorded.
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, file().c_str(), IN_OPEN), 0);

      std::atomic<bool> writer_released = false;
      std::atomic<pid_t> writer_tid = 0;
      std::thread writer;
      if (node == Node::Pipe) {
        // The writer blocks in open until some reader opens the pipe, so writer_released shows
        // whether an operation opened it.
        writer = std::thread([&] {
          writer_tid = ::gettid();
          const int fd = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
          writer_released = true;
          if (fd >= 0) ::close(fd);
        });
        // Polls for up to five seconds until the writer is really inside open, so the operation
        // runs while the writer is blocked.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((writer_tid == 0 || !blocked_in_open(writer_tid)) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(blocked_in_open(writer_tid));
      }

      EXPECT_EQ(operation(registry_, token_), RegistryErrorCase::FileGone);
      // Gives a writer that was released time to set its flag before the flag is checked.
      if (node == Node::Pipe) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      inotify_event event{};
      EXPECT_LT(::read(watch, &event, sizeof event), 0) << "the node was opened";
      if (node == Node::Pipe) {
        EXPECT_FALSE(writer_released) << "the writer blocked on the pipe was let go";
        // Lets the writer go, as the test's own reader.
        const int reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        ::close(reader);
      }
      ::close(watch);
    }
  }
}

TEST_F(DocumentsTest, SuccessfulWriteAnswersTheFileAsWritten) {
  const DocumentSnapshot before = read();
  auto written = registry_.write_document(token_, "# New\n", before.hash, before.mtime);
  ASSERT_TRUE(written) << bridge::registry::error_case_name(written.error().error_case);
  EXPECT_EQ(written->content, "# New\n");
  EXPECT_EQ(written->hash, sha256_hex("# New\n"));
  // The save's answer equals a fresh read, time included, so it reports the file as written.
  EXPECT_EQ(*written, read());
  EXPECT_EQ(test_support::read_file(file()), "# New\n");
  // No temporary file is left behind after a successful save.
  EXPECT_FALSE(fs::exists(temporary()));

  // The hash and time from the previous save's answer serve as the precondition for the next save;
  // empty content is a valid save.
  auto emptied = registry_.write_document(token_, "", written->hash, written->mtime);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->hash, kEmptySha256);
  EXPECT_EQ(fs::file_size(file()), 0u);
}

TEST_F(DocumentsTest, StaleWriteCarriesTheCurrentFileAndChangesNothing) {
  const DocumentSnapshot before = read();
  std::string upper = before.hash;
  // Hashes are compared exactly, so even the upper-case hex of the right hash is stale.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string hash;
    json::u128 mtime;
  } cases[] = {{"upper-case hash", upper, before.mtime},
               {"time off by one millisecond", before.hash, before.mtime + 1},
               {"other hash", sha256_hex("other"), before.mtime}};
  for (const auto& c : cases) {
    auto written = registry_.write_document(token_, "lost?", c.hash, c.mtime);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().error_case, RegistryErrorCase::StaleWrite) << c.name;
    ASSERT_TRUE(written.error().current) << c.name;
    // Each stale answer carries the current snapshot, which equals the read taken before, and the
    // file is left untouched.
    EXPECT_EQ(*written.error().current, before) << c.name;
    EXPECT_EQ(test_support::read_file(file()), "# Original\n") << c.name;
  }
}

TEST_F(DocumentsTest, WriteKeepsThePermissionBitsOfThePrivateNote) {
  // With umask 022, a newly created file would lose group write, so modes such as 0664 survive
  // only if the save keeps the old bits.
  const mode_t old_mask = ::umask(022);
  // Writable modes only: a read-only file is never replaced.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}, mode_t{0664}}) {
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    const DocumentSnapshot before = read();
    ASSERT_TRUE(registry_.write_document(token_, std::to_string(mode), before.hash, before.mtime));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, mode);
  }
  ::umask(old_mask);
}

TEST_F(DocumentsTest, FailedWriteLeavesTheDocumentUnchanged) {
  // Something that is not a file occupies the temporary name.
  fs::create_directory(temporary());
  test_support::write_file(temporary() / "x", "x");
  const DocumentSnapshot before = read();
  auto written = registry_.write_document(token_, "# New\n", before.hash, before.mtime);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error_case, RegistryErrorCase::WriteFailed);
  // The error carries its I/O cause, and the note keeps its old content.
  EXPECT_TRUE(written.error().io);
  EXPECT_EQ(test_support::read_file(file()), "# Original\n");
}

TEST_F(DocumentsTest, PlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
  const fs::path outside = dir_ / "outside.txt";
  test_support::write_file(outside, "keep");
  // A link at the temporary name points outside the notes; the save must not write through it, and
  // the note must end up a regular file, not the link.
  fs::create_symlink(outside, temporary());
  const DocumentSnapshot before = read();
  ASSERT_TRUE(registry_.write_document(token_, "# New\n", before.hash, before.mtime));
  EXPECT_EQ(test_support::read_file(outside), "keep");
  EXPECT_EQ(test_support::read_file(file()), "# New\n");
  EXPECT_FALSE(fs::is_symlink(file()));
}

TEST_F(DocumentsTest, ConcurrentSavesOfOneVersionLetExactlyOneWin) {
  constexpr int kWriters = 16;
  const DocumentSnapshot before = read();
  std::vector<std::optional<DocumentSnapshot>> results(kWriters);
  std::vector<std::optional<DocumentSnapshot>> stale(kWriters);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Sixteen threads save against the same version behind a spin barrier, so their saves overlap
    // as much as possible.
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      auto r = registry_.write_document(token_, "edit " + std::to_string(i) + "\n", before.hash, before.mtime);
      if (r) {
        results[i] = *r;
      } else if (r.error().error_case == RegistryErrorCase::StaleWrite) {
        // A loser's answer keeps the current snapshot it was given.
        stale[i] = *r.error().current;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  int winners = 0;
  std::optional<DocumentSnapshot> winner;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      ++winners;
      winner = results[i];
    } else {
      EXPECT_TRUE(stale[i]) << "writer " << i << " neither won nor saw a stale write";
    }
  }
  // Exactly one save wins, the file holds its content, and every loser's current snapshot equals
  // the winner's.
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(test_support::read_file(file()), winner->content);
  for (int i = 0; i < kWriters; ++i) {
    if (stale[i]) {
      EXPECT_EQ(*stale[i], *winner);
    }
  }
}

// Hashes of unchanged files are remembered, but no change of a file can
// hide behind one: not one that keeps the size and sets the modification
// time back, and not one made while the file is being read.
TEST_F(DocumentsTest, RememberedHashesNeverOutliveAChange) {
  // Only a file that has not changed for a moment has its hash remembered.
  const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
  // Reads see a clock a few seconds ahead, so the file counts as settled at
  // once instead of after a pause.
  hashes::set_clock([] { return std::time(nullptr) + 2; });
  struct ClockBack {
    ~ClockBack() { hashes::set_clock(nullptr); }
  } clock_back;
  EXPECT_EQ(read().hash, sha256_hex("# Original\n"));
  EXPECT_EQ(read().hash, sha256_hex("# Original\n"));  // from memory now
  EXPECT_EQ(registry_.status(token_)->hash, sha256_hex("# Original\n"));

  // What the pause would also have given: the change below lands in a later
  // tick of the file system's clock than the file's last change.
  struct stat settled {};
  ASSERT_EQ(::stat(file().c_str(), &settled), 0);
  const fs::path probe = dir_ / "notes" / ".probe";
  // Rewrites a probe until its change time is later than the note's, so the change below is sure
  // to carry a newer change time.
  ASSERT_TRUE(loopback_test::eventually([&] {
    test_support::write_file(probe, "x");
    struct stat now {};
    return ::stat(probe.c_str(), &now) == 0 &&
           std::pair(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) > std::pair(settled.st_ctim.tv_sec, settled.st_ctim.tv_nsec);
  }));

  // Same size, same modification time, same inode: only the change time
  // tells, and it does.
  {
    const int fd = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Writes the same number of bytes as the original content, keeping size and inode.
    ASSERT_EQ(::pwrite(fd, "# Changed!\n", 11, 0), 11);
    ::close(fd);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
  const DocumentSnapshot changed = read();
  EXPECT_EQ(changed.content, "# Changed!\n");
  EXPECT_EQ(changed.hash, sha256_hex("# Changed!\n"));
  EXPECT_EQ(registry_.status(token_)->hash, sha256_hex("# Changed!\n"));

  // A save checks against the file itself: the hash of the old content is
  // refused even though it was once remembered for this inode.
  auto stale = registry_.write_document(token_, "x", sha256_hex("# Original\n"), changed.mtime);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().error_case, RegistryErrorCase::StaleWrite);
}

TEST_F(DocumentsTest, ReadsWritesAndStatusNeverTouchTheStore) {
  // Registration alone writes the store; a read, a save and a status leave it byte for byte as it
  // was.
  const fs::path store = dir_ / "store" / "document_registry.json";
  const std::string before_text = test_support::read_file(store);
  const DocumentSnapshot before = read();
  ASSERT_TRUE(registry_.write_document(token_, "changed", before.hash, before.mtime));
  ASSERT_TRUE(registry_.status(token_));
  EXPECT_EQ(test_support::read_file(store), before_text);
}

}  // namespace
