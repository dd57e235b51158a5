/*
 * Checks that StoreTextWriter, fed one record at a time and handing its text to a sink callback in
 * chunks, gives exactly the text json::to_pretty gives for the whole RegistryStoreFile.
 * to_file_text and persist_to are held to the same text, the latter through the file it writes.
 * The entry helper builds records and write_through_chunks runs the writer while collecting both
 * the joined text and each chunk's size. Further tests bound chunk sizes for a 3000-entry store
 * and check that the sink's first failure ends all output and comes back from finish.
 */
#include "bridge/registry/store_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/registry/store.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentKind;
using bridge::registry_store::RegistryStoreFile;
using bridge::registry_store::StoredEntry;
using bridge::registry_store::StoreTextWriter;

const std::string kSecret = std::string(32, 'e') + std::string(32, 'f');

StoredEntry entry(std::string path, std::string name, DocumentKind kind = DocumentKind::Markdown,
                  json::u128 last_used = 1700000000000) {
  // The asset root is the path up to its last slash, so "/n/plain.md" gives "/n" and "/a.md" gives
  // an empty root.
  std::string root = path.substr(0, path.rfind('/'));
  std::string token = "tok-" + name;
  return StoredEntry{token, path, root, {kind}, name, "~/" + name, last_used};
}

// The store's text made chunk by chunk, and the chunks.
struct Written {
  std::string text;
  std::vector<std::size_t> chunks;
};

Written write_through_chunks(const RegistryStoreFile& file) {
  Written out;
  // The sink appends each chunk, notes its size and always reports success, so the writer never
  // stops early here.
  StoreTextWriter writer(file.version, file.token_secret, [&out](std::string_view chunk) {
    out.text += chunk;
    out.chunks.push_back(chunk.size());
    return std::expected<void, common::IoError>{};
  });
  for (const StoredEntry& e : file.entries) {
    // Fields are copied across in the writer's order, with the kind unwrapped through kind.value.
    writer.add({e.token, e.path, e.asset_root, e.kind.value, e.display_name, e.display_path, e.last_used_unix_ms});
  }
  // finish hands on whatever text is still held back, so the joined text is only complete after it
  // returns true.
  EXPECT_TRUE(writer.finish());
  return out;
}

// The writer must give exactly what the record layer gives for the same
// records, since stores written before it must read and compare the same.
TEST(RegistryStoreWriter, WritesWhatTheRecordLayerWrites) {
  // 2^100 + 7 needs more than 64 bits, so times must be written in full as 128-bit numbers.
  const json::u128 huge = (json::u128{1} << 100) + 7;
  StoredEntry odd_names = entry("/n/plain.md", "x");
  // The explicit length 10 keeps the embedded NUL, which a plain C string would cut off.
  odd_names.display_name = std::string("nul\0and\x01\x1f\x7f", 10) + "\b\f\n\r\t";
  odd_names.display_path = "not UTF-8 \xff\xfe end";
  odd_names.asset_root = "/";
  struct Case {
    const char* name;
    RegistryStoreFile file;
  } cases[] = {
      {"no entries", {1, kSecret, {}}},
      {"plain ASCII", {1, kSecret, {entry("/Users/ann/Notes/a.md", "a.md")}}},
      {"every kind", {1, kSecret, {entry("/n/a.md", "a.md"), entry("/n/b.csv", "b.csv", DocumentKind::Csv),
                                   entry("/n/c.json", "c.json", DocumentKind::Json),
                                   entry("/n/d.jsonl", "d.jsonl", DocumentKind::Jsonl)}}},
      {"non-ASCII", {1, kSecret, {entry("/Users/zo\u00eb/\u65e5\u672c/\u30ce\u30fc\u30c8 \U0001F600.md",
                                        "\u30ce\u30fc\u30c8 \U0001F600.md")}}},
      {"quotes and reverse solidi", {1, kSecret, {entry(R"(/n/"quoted" \back\slash.md)", R"("q" \ b.md)")}}},
      {"control characters and names that are not UTF-8", {1, kSecret, {odd_names}}},
      {"times beyond 64 bits and zero",
       {1, kSecret, {entry("/n/a.md", "a.md", DocumentKind::Markdown, huge),
                     entry("/n/b.md", "b.md", DocumentKind::Markdown, ~json::u128{0}),
                     entry("/n/c.md", "c.md", DocumentKind::Markdown, 0)}}},
      {"another version and an empty secret", {7, "", {entry("/a.md", "a.md")}}},
  };
  for (const auto& c : cases) {
    const std::string expected = json::to_pretty(c.file);
    EXPECT_EQ(write_through_chunks(c.file).text, expected) << c.name;
    // The same file goes through the record layer's own text and then to disk, so all three
    // outputs are compared against one expected text.
    auto text = bridge::registry_store::to_file_text(c.file);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, expected) << c.name;

    test_support::TempDir dir;
    ASSERT_TRUE(bridge::registry_store::persist_to(c.file, dir / "document_registry.json")) << c.name;
    EXPECT_EQ(test_support::read_file(dir / "document_registry.json"), expected) << c.name;
  }
}

TEST(RegistryStoreWriter, LargeStoreIsHandedOnInBoundedChunks) {
  RegistryStoreFile file{1, kSecret, {}};
  for (int i = 0; i < 3000; ++i) {
    // i / 100 puts 100 files in each folder p0 to p29, and adding i gives every entry its own
    // time.
    file.entries.push_back(entry("/Users/ann/Notes/p" + std::to_string(i / 100) + "/n-" + std::to_string(i) + ".md",
                                 "n-" + std::to_string(i) + ".md", DocumentKind::Markdown, 1700000000000 + i));
  }
  const Written written = write_through_chunks(file);
  EXPECT_EQ(written.text, json::to_pretty(file));
  // More than five chunks shows that the text is handed on as it grows, not once at the end.
  ASSERT_GT(written.chunks.size(), 5u);
  for (const std::size_t chunk : written.chunks) {
    // A chunk may pass kChunkBytes, but by less than 1024 bytes.
    EXPECT_LT(chunk, StoreTextWriter::kChunkBytes + 1024);
  }
}

TEST(RegistryStoreWriter, FirstFailureOfTheSinkIsAnsweredAndNothingMoreIsHandedOn) {
  int calls = 0;
  StoreTextWriter writer(1, kSecret, [&calls](std::string_view) -> std::expected<void, common::IoError> {
    ++calls;
    return std::unexpected(common::IoError::from_os(ENOSPC));
  });
  // 300 records with paths of about a thousand bytes make enough text that the sink would be
  // called again if output went on after the failure.
  const std::string long_path = "/" + std::string(1000, 'p') + ".md";
  for (int i = 0; i < 300; ++i) writer.add({"tok", long_path, "/", DocumentKind::Markdown, "n", "p", 0});
  auto finished = writer.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().os_code, ENOSPC);
  // One call proves nothing was handed on after the ENOSPC.
  EXPECT_EQ(calls, 1);
}

}  // namespace
