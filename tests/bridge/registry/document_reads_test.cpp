// Every way a document is read (whole, or streamed in pieces after a first
// pass) gives its exact content and hash, and none reads past the size the
// file had when it was opened.
#include "bridge/registry/document_reads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/registry/hashes.h"
#include "bridge/registry/read_sizes.h"
#include "bridge/registry/registry.h"
#include "bridge/secrets/secrets.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace bridge::registry;
using bridge::sha256_hex;

// Text of `size` bytes whose three-byte characters fall across the pieces'
// boundaries, wherever they are.
std::string text_of(std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() + 3 <= size) text += (text.size() % 7 == 0) ? "\u20ac" : "ab\n";
  text.append(size - text.size(), 'z');
  return text;
}

class DocumentReads : public ::testing::Test {
 protected:
  DocumentReads() : registry_(std::string(64, 'e')) {}

  std::string register_file(const std::string& content) {
    test_support::write_file(file(), content);
    auto registered = registry_.register_markdown_path_with_asset_root(file(), std::nullopt);
    EXPECT_TRUE(registered);
    return registered ? registered->token : "";
  }
  fs::path file() const { return dir_ / "notes" / "a.md"; }
  OpenedDocument opened(Hashing hashing) {
    auto capability = registry_.get(token_);
    EXPECT_TRUE(capability);
    auto document = open_document(*capability, hashing);
    EXPECT_TRUE(document);
    return std::move(*document);
  }
  // Makes the file `more` bytes longer without writing them (a sparse end).
  void grow_by(off_t more) {
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    ASSERT_EQ(::truncate(file().c_str(), info.st_size + more), 0);
  }

  test_support::TempDir dir_;
  DocumentRegistry registry_;
  std::string token_;
};

TEST_F(DocumentReads, EverySizeReadsItsExactContentAndHash) {
  using namespace read_sizes;
  const std::vector<std::size_t> sizes{0,           1,          kReadInPlace,       kReadInPlace + 1,
                                       kStreamedFile - 1, kStreamedFile, kStreamedFile + kPiece + 1,
                                       kPassStep * 2 + 5};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = text_of(size);
    token_ = register_file(content);
    auto read = registry_.read_document(token_);
    ASSERT_TRUE(read) << error_case_name(read.error().error_case);
    EXPECT_EQ(read->content.size(), content.size());
    EXPECT_TRUE(read->content == content);
    EXPECT_EQ(read->hash, sha256_hex(content));
    auto status = registry_.status(token_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->hash, sha256_hex(content));
  }
}

// A file that keeps growing (a log being written, say) must not keep a read
// going: each way reads what the file held when it was opened, and says that
// it grew where that matters (a save's check against lost updates).
TEST_F(DocumentReads, AFileThatGrowsIsReadOnlyToTheSizeItHadWhenOpened) {
  constexpr off_t kSparseGrowth = 256 * 1024 * 1024;
  for (const std::size_t size : {std::size_t{1000}, std::size_t{read_sizes::kStreamedFile + 5}}) {
    SCOPED_TRACE(size);
    const std::string content = text_of(size);
    token_ = register_file(content);

    OpenedDocument for_answer = opened(Hashing::UnlessRemembered);
    grow_by(kSparseGrowth);
    auto read = read_to_end(std::move(for_answer));
    ASSERT_TRUE(read) << error_case_name(read.error().error_case);
    EXPECT_TRUE(read->content == content);
    EXPECT_EQ(read->hash, sha256_hex(content));

    test_support::write_file(file(), content);
    OpenedDocument for_status = opened(Hashing::UnlessRemembered);
    grow_by(kSparseGrowth);
    auto status = status_of(std::move(for_status));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->hash, sha256_hex(content));

    test_support::write_file(file(), content);
    OpenedDocument for_check = opened(Hashing::Always);
    grow_by(1);
    auto checked = scan_hash(for_check);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->hash, sha256_hex(content));
    EXPECT_TRUE(checked->grew);
  }
}

// A small file is read whole in one go, from its start, to the size it had
// when it was opened. A change between its open and that read is never
// answered with the hash remembered for the file as it was: the content is
// what the read found, and its hash is the hash of that content.
TEST_F(DocumentReads, AWholeReadAnswersWhatItFoundWhenTheFileChangedAfterItsOpen) {
  const std::string content = text_of(10 * 1024);
  const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  hashes::set_clock([] { return std::time(nullptr) + 2; });
  struct ClockBack {
    ~ClockBack() { hashes::set_clock(nullptr); }
  } clock_back;
  struct Case {
    const char* name;
    std::string now;  // what the file holds once changed
    std::string read;  // what the read gives
  } cases[] = {
      {"rewritten in place, same size", std::string(content).replace(0, 3, "xyz"),
       std::string(content).replace(0, 3, "xyz")},
      {"cut short", content.substr(0, 4000), content.substr(0, 4000)},
      {"grown", content + "more", content},
      {"unchanged", content, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_ = register_file(content);
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
    ASSERT_TRUE(registry_.read_document(token_));  // remembers the hash where it may
    OpenedDocument document = opened(Hashing::UnlessRemembered);
    // Reading from its start does not depend on where the descriptor stands.
    ASSERT_EQ(::lseek(document.fd.get(), 100, SEEK_SET), 100);
    if (c.now != content) {
      // A change lands in a later tick of the file system's clock than the
      // file's last change, as it would after the second a file must be
      // still for.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int fd = ::open(file().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.now.data(), c.now.size()), static_cast<ssize_t>(c.now.size()));
      ::close(fd);
      ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
    }
    auto read = read_to_end(std::move(document));
    ASSERT_TRUE(read) << error_case_name(read.error().error_case);
    EXPECT_TRUE(read->content == c.read);
    EXPECT_EQ(read->hash, sha256_hex(c.read));
    auto again = registry_.read_document(token_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hash, sha256_hex(c.now));
  }
}

// A large file whose hash is remembered, but not its length as a JSON
// string, is read by a pass that takes the remembered hash instead of
// hashing. When the file changes during that pass, the hash no longer stands
// for it: a content read hashes the bytes afresh (and ends), and a scan for a
// save's check, which must hash what it reads, fails rather than give a hash
// it did not make.
TEST_F(DocumentReads, AChangeUnderARememberedHashIsNeverAnsweredWithIt) {
  const std::string content = text_of(read_sizes::kStreamedFile + 5);
  token_ = register_file(content);
  const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
  hashes::set_clock([] { return std::time(nullptr) + 2; });
  struct ClockBack {
    ~ClockBack() { hashes::set_clock(nullptr); }
  } clock_back;
  ASSERT_TRUE(registry_.status(token_));  // remembers the hash alone

  // The same size, one letter other.
  const std::size_t at = content.find('a');
  std::string changed = content;
  changed[at] = 'b';
  const auto change_file = [&] {
    const int fd = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &changed[at], 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  };

  OpenedDocument for_answer = opened(Hashing::UnlessRemembered);
  if (!for_answer.known_hash) GTEST_SKIP() << "no hash is remembered on this file system";
  ASSERT_FALSE(for_answer.known_escaped_length);
  change_file();
  ContentRead read(std::move(for_answer));
  int steps = 1;
  while (!read.step()) ASSERT_LT(++steps, 100) << "the pass never ends";
  auto streamed = read.content();
  ASSERT_TRUE(streamed) << error_case_name(streamed.error().error_case);
  ASSERT_TRUE(std::holds_alternative<StreamedContent>(*streamed));
  EXPECT_EQ(std::get<StreamedContent>(*streamed).snapshot.hash, sha256_hex(changed));

  test_support::write_file(file(), content);
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
  ASSERT_TRUE(registry_.status(token_));
  OpenedDocument for_check = opened(Hashing::UnlessRemembered);
  ASSERT_TRUE(for_check.known_hash);
  change_file();
  auto checked = scan_hash(for_check);
  ASSERT_FALSE(checked) << checked->hash;
  EXPECT_EQ(checked.error().error_case, RegistryErrorCase::ReadFailed);
}

}  // namespace
