// Every way a document is read (whole, or streamed in pieces after a first
// pass) gives its exact content and hash, and none reads past the size the
// file had when it was opened.
#include "bridge/registry/document_reads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/registry/hashes.h"
#include "bridge/registry/read_sizes.h"
#include "bridge/registry/registry.h"
#include "bridge/secrets.h"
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
  OpenedDocument opened(ReadFor purpose) {
    auto capability = registry_.get(token_);
    EXPECT_TRUE(capability);
    auto document = open_document(*capability, purpose);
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

    OpenedDocument for_answer = opened(ReadFor::Answer);
    grow_by(kSparseGrowth);
    auto read = read_to_end(std::move(for_answer));
    ASSERT_TRUE(read) << error_case_name(read.error().error_case);
    EXPECT_TRUE(read->content == content);
    EXPECT_EQ(read->hash, sha256_hex(content));

    test_support::write_file(file(), content);
    OpenedDocument for_status = opened(ReadFor::Status);
    grow_by(kSparseGrowth);
    auto status = status_of(std::move(for_status));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->hash, sha256_hex(content));

    test_support::write_file(file(), content);
    OpenedDocument for_check = opened(ReadFor::StaleCheck);
    grow_by(1);
    auto checked = scan_hash(for_check, Hashing::Always);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->hash, sha256_hex(content));
    EXPECT_TRUE(checked->grew);
  }
}

}  // namespace
