#include "bridge/registry/entry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using bridge::registry::DocumentEntry;
using bridge::registry::DocumentKind;
using bridge::registry::DocumentMap;
using bridge::registry::EntryRef;
using bridge::registry::StoreItem;

EntryRef make(const DocumentEntry::Fields& fields) {
  auto made = DocumentEntry::make(fields);
  EXPECT_TRUE(made) << made.error().to_string();
  return made ? *made : EntryRef();
}

// Texts past what 32-bit offsets reach are refused as a value, not thrown.
// Only the sizes are looked at before the refusal, so the view's size alone
// stands for the text.
TEST(DocumentEntry, TextsTooLongForTheOffsetsAreAnError) {
  const char byte = 't';
  const std::string_view huge(&byte, std::size_t{1} << 32);
  const auto made = DocumentEntry::make({huge, "", "", "", "", DocumentKind::Markdown});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, common::IoErrorKind::InvalidData);
  EXPECT_EQ(made.error().to_string(), "registry entry too long");
}

// Texts that are part of the path are not held twice: each must still read
// back exactly as given, wherever it stands.
TEST(DocumentEntry, EveryTextReadsBackAsGiven) {
  const DocumentEntry::Fields cases[] = {
      {"t1", "/Users/ann/notes/a.md", "/Users/ann/notes", "a.md", "~/notes/a.md", DocumentKind::Markdown},
      {"t2", "/Users/ann/notes/a.md", "/Users/ann", "a.md", "notes/a.md", DocumentKind::Csv},
      {"t3", "/srv/x/b.json", "/elsewhere/root", "other name", "~", DocumentKind::Json},
      {"t4", "/a.md", "/a.md", "/a.md", "/a.md", DocumentKind::Jsonl},
      {"", "", "", "", "", DocumentKind::Markdown},
      {"a 16-char token!", "/n/caf\xc3\xa9.md", "/", "caf\xc3\xa9.md", "n/caf\xc3\xa9.md", DocumentKind::Markdown},
      {"t5", "/n/x.md", "/n/", "x.md", "x.md", DocumentKind::Markdown},
  };
  for (const auto& c : cases) {
    const EntryRef entry = make(c);
    EXPECT_EQ(entry->token(), c.token) << c.path;
    EXPECT_EQ(entry->path(), c.path);
    EXPECT_EQ(entry->asset_root(), c.asset_root) << c.path;
    EXPECT_EQ(entry->display_name(), c.display_name) << c.path;
    EXPECT_EQ(entry->display_path(), c.display_path) << c.path;
    EXPECT_EQ(entry->kind(), c.kind) << c.path;
    EXPECT_TRUE(entry->storable()) << c.path;

    const auto capability = entry->capability(42);
    EXPECT_EQ(capability.path.native(), c.path);
    EXPECT_EQ(capability.asset_root.native(), c.asset_root);
    EXPECT_EQ(capability.display_name, c.display_name);
    EXPECT_EQ(capability.display_path, c.display_path);
    EXPECT_EQ(capability.last_used_unix_ms, 42u);
  }
}

TEST(DocumentEntry, OnlyPathsThatAreNotUtf8KeepAnEntryOutOfTheStore) {
  EXPECT_FALSE(make({"t", "/n/\xff.md", "/n", "x", "y", DocumentKind::Markdown})->storable());
  EXPECT_FALSE(make({"t", "/n/a.md", "/\xc3", "x", "y", DocumentKind::Markdown})->storable());
  EXPECT_TRUE(make({"t", "/n/a.md", "/n", "\xff", "\xfe", DocumentKind::Markdown})->storable());
}

TEST(DocumentMap, ReplacingKeepsTheTokenFindableUnderTheNewEntry) {
  DocumentMap map;
  map.put(make({"tok", "/n/a.md", "/n", "a.md", "n/a.md", DocumentKind::Markdown}), 1);
  map.put(make({"other", "/n/b.md", "/n", "b.md", "n/b.md", DocumentKind::Markdown}), 2);
  map.put(make({"tok", "/n/a.md", "/", "a.md", "n/a.md", DocumentKind::Csv}), 3);
  ASSERT_EQ(map.size(), 2u);
  // The key was the first entry's token, which is gone: the lookup must
  // reach the second entry through a key that is still there.
  const std::string token = "tok";
  auto* slot = map.find(token);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->entry->asset_root(), "/");
  EXPECT_EQ(slot->last_used_unix_ms, 3u);
  EXPECT_EQ(map.find("missing"), nullptr);
}

TEST(DocumentMap, EntryReplacedDuringAStoreWriteLastsUntilItsEnd) {
  DocumentMap map;
  map.put(make({"tok", "/n/first.md", "/n", "first.md", "n/first.md", DocumentKind::Markdown}), 1);
  std::vector<StoreItem> items;
  map.begin_store_write(items);
  ASSERT_EQ(items.size(), 1u);

  map.put(make({"tok", "/n/second.md", "/n", "second.md", "n/second.md", DocumentKind::Markdown}), 2);
  map.put(make({"tok", "/n/third.md", "/n", "third.md", "n/third.md", DocumentKind::Markdown}), 3);
  // The write still reads the entry as it took it.
  EXPECT_EQ(items[0].entry->path(), "/n/first.md");
  EXPECT_EQ(items[0].last_used_unix_ms, 1u);

  const auto kept = map.end_store_write();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].get(), items[0].entry);
  EXPECT_EQ(map.find("tok")->entry->path(), "/n/third.md");

  // With no write under way nothing is kept.
  map.put(make({"tok", "/n/fourth.md", "/n", "fourth.md", "n/fourth.md", DocumentKind::Markdown}), 4);
  EXPECT_TRUE(map.end_store_write().empty());
}

}  // namespace
