/*
 * Tests the registry store at two levels. At the record level, lenient_kind, to_file_text,
 * persist_to, load_from and keep_damaged_store are called directly. At the registry level,
 * DocumentRegistry::load_or_create and later writes are checked against the file on disk. Stores
 * are made by hand with entry_json and store_json, loaded with stderr captured so the exact log
 * text can be compared, and read back with load_from. The cases cover missing, usable,
 * empty-secret, damaged and unreadable stores, restarts, two registries over one store, paths that
 * are not UTF-8, planted temporary files, numbers too large for 64 bits, and concurrent
 * registrations.
 */
#include "bridge/registry/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "bridge/registry/registry.h"
#include "bridge/secrets/secrets.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentKind;
using bridge::registry::DocumentRegistry;
using bridge::registry::RegistryErrorCase;
using bridge::registry_store::RegistryStoreFile;
using bridge::registry_store::StoredEntry;
using test_support::TempDir;

// Its 64 characters match the length of the secrets the registry makes itself, so a store written
// with it loads as a usable store.
const std::string kSecret = std::string(32, 'a') + std::string(32, 'b');

// The result has no kind and no lastUsedUnixMs unless extra adds them, and extra is placed just
// before the closing brace, so it must start with a comma. Token and path are pasted in unescaped,
// so they must not contain quotes or backslashes.
std::string entry_json(const std::string& token, const std::string& path, const std::string& extra = "") {
  return R"({"token":")" + token + R"(","path":")" + path + R"(","assetRoot":"/notes","displayName":"n",)" +
         R"("displayPath":"p")" + extra + "}";
}

// entries must already be joined with commas; the store always has version 1 and kSecret.
std::string store_json(const std::string& entries) {
  return R"({"version":1,"tokenSecret":")" + kSecret + R"(","entries":[)" + entries + "]}";
}

// Waits until the store holds everything the registry holds.
void written(const DocumentRegistry& registry) {
  // persist() answers a ticket and wait_persisted waits up to ten seconds for that write. Because
  // ASSERT in a void helper only returns from the helper, callers carry on after a timeout with
  // the failure recorded.
  ASSERT_TRUE(registry.wait_persisted(registry.persist(), std::chrono::seconds(10)));
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "document_registry.json"; }
  // Loads the registry and returns what it wrote to standard error.
  std::string load(std::optional<DocumentRegistry>& out) {
    // The registry is built into an optional because load_or_create answers it by value. The
    // capture covers only the load, so later log lines are not included.
    testing::internal::CaptureStderr();
    out.emplace(DocumentRegistry::load_or_create(store()));
    return testing::internal::GetCapturedStderr();
  }
  // The damaged stores kept beside the store, oldest first by name.
  std::vector<fs::path> kept_files() const {
    // Only names with the ".corrupt-" prefix count, and the list is sorted by path, which is
    // lexical order.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("document_registry.json.corrupt-")) kept.push_back(entry.path());
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }
  // The store's entries, each checked against what the registry holds
  // under its token (which also refreshes its time in memory).
  std::vector<StoredEntry> stored_as_in(const DocumentRegistry& registry) {
    // registry.get also refreshes each entry's last-used time in memory, so after this call memory
    // may be ahead of the file. Path, asset root, names and kind are compared, but the time is
    // not.
    auto stored = bridge::registry_store::load_from(store());
    EXPECT_TRUE(stored) << stored.error().to_string();
    if (!stored) return {};
    for (const StoredEntry& entry : stored->entries) {
      auto document = registry.get(entry.token);
      EXPECT_TRUE(document) << entry.token;
      if (!document) continue;
      EXPECT_EQ(entry.path, document->path.native());
      EXPECT_EQ(entry.asset_root, document->asset_root.native());
      EXPECT_EQ(entry.display_name, document->display_name);
      EXPECT_EQ(entry.display_path, document->display_path);
      EXPECT_EQ(entry.kind.value, document->kind);
    }
    return std::move(stored->entries);
  }
  TempDir dir_;
};

// Only the exact lower-case names, or an object whose single key is such a name with a null value,
// give a kind. A non-null value, two keys, another case, a number, null or an array all fall back
// to Markdown rather than failing.
TEST(RegistryStoreFileFormat, LenientKind) {
  struct Case {
    const char* json;
    DocumentKind kind;
  } cases[] = {
      {R"("markdown")", DocumentKind::Markdown},
      {R"("csv")", DocumentKind::Csv},
      {R"("json")", DocumentKind::Json},
      {R"("jsonl")", DocumentKind::Jsonl},
      {R"({"csv":null})", DocumentKind::Csv},
      {R"({"csv":1})", DocumentKind::Markdown},
      {R"({"csv":null,"json":null})", DocumentKind::Markdown},
      {R"("Csv")", DocumentKind::Markdown},
      {"7", DocumentKind::Markdown},
      {"null", DocumentKind::Markdown},
      {R"(["csv"])", DocumentKind::Markdown},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(bridge::registry_store::lenient_kind(*value), c.kind) << c.json;
  }
}

// Two-space indentation, keys in a fixed order, every entry key written including kind and
// lastUsedUnixMs, no trailing newline, and an empty list written as "[]".
TEST(RegistryStoreFileFormat, WrittenIndentedWithEveryKey) {
  RegistryStoreFile file{
      1, kSecret, {StoredEntry{"tok", "/n/a.csv", "/n", {DocumentKind::Csv}, "a.csv", "n/a.csv", 12}}};
  auto text = bridge::registry_store::to_file_text(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"tokenSecret\": \"" + kSecret +
                       "\",\n  \"entries\": [\n    {\n      \"token\": \"tok\",\n      \"path\": \"/n/a.csv\",\n"
                       "      \"assetRoot\": \"/n\",\n      \"kind\": \"csv\",\n      \"displayName\": \"a.csv\",\n"
                       "      \"displayPath\": \"n/a.csv\",\n      \"lastUsedUnixMs\": 12\n    }\n  ]\n}");
  file.entries.clear();
  EXPECT_EQ(*bridge::registry_store::to_file_text(file),
            "{\n  \"version\": 1,\n  \"tokenSecret\": \"" + kSecret + "\",\n  \"entries\": []\n}");
}

TEST(RegistryStoreFileFormat, TextsThatNeedEscapingRoundTrip) {
  TempDir dir;
  const fs::path path = dir / "document_registry.json";
  RegistryStoreFile file{
      1,
      kSecret,
      {StoredEntry{
          "tok", "/n/\"q\" \\ caf\u00e9.md", "/n", {DocumentKind::Jsonl}, "tab\there\x7f", "line\nbreak \u65e5", 0}}};
  ASSERT_TRUE(bridge::registry_store::persist_to(file, path));
  EXPECT_NE(test_support::read_file(path).find(std::string(R"("path": "/n/\"q\" \\ caf)") + "\u00e9.md\""),
            std::string::npos);
  auto read = bridge::registry_store::load_from(path);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0], file.entries[0]);
}

// One bad path fails the whole record-level write, and no file is created, so a failed write
// leaves nothing in place.
TEST(RegistryStoreFileFormat, PathThatIsNotUtf8FailsTheWholeWrite) {
  TempDir dir;
  RegistryStoreFile file{1, kSecret, {StoredEntry{"tok", "/n/\xff.md", "/n", {}, "x", "y", 0}}};
  auto written = bridge::registry_store::persist_to(file, dir / "document_registry.json");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(dir / "document_registry.json"));
}

// A missing store is no error: nothing is logged, a 64-character secret is made, and the empty
// store is written straight away with mode 0600.
TEST_F(RegistryStoreTest, MissingStoreStartsEmptyAndIsWrittenAtOnce) {
  std::optional<DocumentRegistry> registry;
  EXPECT_EQ(load(registry), "");
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(registry->token_secret().size(), 64u);
  EXPECT_EQ(test_support::read_file(store()),
            "{\n  \"version\": 1,\n  \"tokenSecret\": \"" + registry->token_secret() + "\",\n  \"entries\": []\n}");
  struct stat info {};
  ASSERT_EQ(::stat(store().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Version 7 and a missing "entries" key are both accepted: the store loads with no entries, and
// the file text is unchanged, so loading it wrote nothing.
TEST_F(RegistryStoreTest, UsableStoreIsLoadedAsItIsWithoutWriting) {
  const std::string text = R"({"version":7,"tokenSecret":")" + kSecret + R"("})";
  test_support::write_file(store(), text);
  std::optional<DocumentRegistry> registry;
  EXPECT_EQ(load(registry), "");
  EXPECT_EQ(registry->token_secret(), kSecret);
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(test_support::read_file(store()), text);
}

// A known extension decides the kind over the stored one (a.csv marked "Markdown" gives Csv). For
// an unknown extension the stored kind is read leniently (c.txt gives Json, b.txt with 7 gives
// Markdown). Of the two "t-dup" entries the later one wins, so six entries load as five.
TEST_F(RegistryStoreTest, EntriesKeepTheirStoredFactsAndThePathDecidesTheKind) {
  test_support::write_file(
      store(), store_json(entry_json("t-csv", "/n/a.csv", R"(,"kind":"Markdown","lastUsedUnixMs":99)") + "," +
                          entry_json("t-txt", "/n/b.txt", R"(,"kind":7)") + "," +
                          entry_json("t-json", "/n/c.txt", R"(,"kind":{"json":null})") + "," +
                          entry_json("t-none", "/n/d.jsonl") + "," + entry_json("t-dup", "/n/first.md") + "," +
                          entry_json("t-dup", "/n/second.md")));
  std::optional<DocumentRegistry> registry;
  EXPECT_EQ(load(registry), "");
  EXPECT_EQ(registry->size(), 5u);
  struct Case {
    const char* token;
    DocumentKind kind;
    const char* path;
  } cases[] = {{"t-csv", DocumentKind::Csv, "/n/a.csv"},
               {"t-txt", DocumentKind::Markdown, "/n/b.txt"},
               {"t-json", DocumentKind::Json, "/n/c.txt"},
               {"t-none", DocumentKind::Jsonl, "/n/d.jsonl"},
               {"t-dup", DocumentKind::Markdown, "/n/second.md"}};
  for (const auto& c : cases) {
    auto document = registry->get(c.token);
    ASSERT_TRUE(document) << c.token;
    EXPECT_EQ(document->kind, c.kind) << c.token;
    EXPECT_EQ(document->path, fs::path(c.path)) << c.token;
    EXPECT_EQ(document->asset_root, fs::path("/notes"));
    EXPECT_EQ(document->display_name, "n");
  }
}

// Unknown keys are skipped whatever number they hold, even one no double can.
TEST_F(RegistryStoreTest, UnknownKeysHoldingHugeNumbersLoadWithTheEntries) {
  // A 1 followed by 400 zeros, like 1e400 in the unknown "future" key, is beyond any double, yet
  // the store still counts as usable.
  const std::string huge = "1" + std::string(400, '0');
  test_support::write_file(store(), R"({"future":1e400,"version":1,"tokenSecret":")" + kSecret + R"(","entries":[)" +
                                        entry_json("kept", "/n/a.md", R"(,"size":)" + huge) + "]}");
  std::optional<DocumentRegistry> registry;
  EXPECT_EQ(load(registry), "");
  EXPECT_EQ(registry->token_secret(), kSecret);
  EXPECT_TRUE(registry->get("kept"));
}

// An empty secret makes the store count as absent without any log line: its entries are dropped, a
// new secret is made, and the new empty store is written.
TEST_F(RegistryStoreTest, EmptySecretStartsOverSilently) {
  test_support::write_file(store(), R"({"version":1,"tokenSecret":"","entries":[)" + entry_json("t", "/n/a.md") + "]}");
  std::optional<DocumentRegistry> registry;
  EXPECT_EQ(load(registry), "");
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(registry->token_secret().size(), 64u);
  auto stored = bridge::registry_store::load_from(store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token_secret, registry->token_secret());
  EXPECT_TRUE(stored->entries.empty());
}

// Each damaged text (cut off, entry without displayName, trailing text, duplicate key, version as
// a string) gives a new secret, forgets the old tokens, writes a fresh store and keeps the damaged
// bytes in exactly one file.
TEST_F(RegistryStoreTest, CorruptStoreIsRecreatedWithANewSecret) {
  const std::string whole = store_json(entry_json("old-token", "/n/a.md"));
  const std::string cases[] = {
      whole.substr(0, whole.size() / 2),                                                // cut off
      store_json(R"({"token":"t","path":"/a.md","assetRoot":"/","displayPath":"p"})"),  // no displayName
      whole + "x",                                                                      // trailing text
      R"({"version":1,"version":1,"tokenSecret":"s"})",                                 // duplicate key
      R"({"version":"1","tokenSecret":"s"})",                                           // wrong type
  };
  for (const std::string& text : cases) {
    // Copies kept by the previous case are removed, so exactly one is expected each time.
    for (const fs::path& old : kept_files()) fs::remove(old);
    test_support::write_file(store(), text);
    std::optional<DocumentRegistry> registry;
    const std::string err = load(registry);
    EXPECT_EQ(err.rfind("[marl] bridge registry store is corrupt, recreating: ", 0), 0u) << text << "\n" << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(registry->token_secret(), kSecret);
    EXPECT_EQ(registry->get("old-token").error().error_case, RegistryErrorCase::UnknownToken);
    auto stored = bridge::registry_store::load_from(store());
    ASSERT_TRUE(stored) << text;
    EXPECT_EQ(stored->token_secret, registry->token_secret());

    // The damaged bytes are kept beside the new store, and the log names them.
    const auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(test_support::read_file(kept[0]), text);
    // The copy's name ends in a stamp of exactly 13 digits.
    EXPECT_THAT(kept[0].filename().string(), testing::MatchesRegex("document_registry\\.json\\.corrupt-[0-9]{13}"));
    EXPECT_THAT(err, testing::EndsWith("\n[marl] bridge registry store kept the damaged file as " + kept[0].string() +
                                       "\n"));
    // One line says the store is recreated and one names the kept copy, so there are exactly two
    // lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  }
}

// Six earlier copies, stamps 1000 to 1005, exist beforehand. After the next damaged load the two
// oldest are gone, leaving four old copies plus the new one. Names whose suffix is not all digits
// are not counted or removed.
TEST_F(RegistryStoreTest, OnlyTheNewestDamagedStoresAreKept) {
  const std::string older = "document_registry.json.corrupt-";
  for (int stamp = 1000; stamp < 1006; ++stamp) test_support::write_file(dir_ / (older + std::to_string(stamp)), "old");
  // Names that only look alike are no kept stores.
  for (const char* other : {"document_registry.json.corrupt-notes", "document_registry.json.corrupt-12a"}) {
    test_support::write_file(dir_ / other, "mine");
  }
  test_support::write_file(store(), "{");
  std::optional<DocumentRegistry> registry;
  load(registry);
  // The store could be moved aside, so this registry still persists.
  ASSERT_TRUE(registry->store_path());
  std::set<std::string> names;
  for (const fs::path& kept : kept_files()) names.insert(kept.filename().string());
  // The two oldest are gone; the four newer, the look-alikes and the new one stay.
  for (const std::string& stays : {older + "1002", older + "1003", older + "1004", older + "1005", older + "12a",
                                   older + "notes"}) {
    EXPECT_EQ(names.erase(stays), 1u) << stays;
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(test_support::read_file(dir_ / *names.begin()), "{");
}

// keep_damaged_store moves the store to ".corrupt-<stamp>". When that name already exists it fails
// with AlreadyExists and changes neither file; with a free stamp the store is moved and no longer
// exists at its old name.
TEST(KeepDamagedStore, NeverReplacesAnExistingFile) {
  TempDir dir;
  const fs::path store = dir / "document_registry.json";
  test_support::write_file(store, "damaged");
  test_support::write_file(dir / "document_registry.json.corrupt-77", "kept before");
  auto kept = bridge::registry_store::keep_damaged_store(store, 77);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, common::IoErrorKind::AlreadyExists);
  EXPECT_EQ(test_support::read_file(store), "damaged");
  EXPECT_EQ(test_support::read_file(dir / "document_registry.json.corrupt-77"), "kept before");

  kept = bridge::registry_store::keep_damaged_store(store, 78);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(*kept, dir / "document_registry.json.corrupt-78");
  EXPECT_EQ(test_support::read_file(*kept), "damaged");
  EXPECT_FALSE(fs::exists(store));
}

// A damaged store that cannot be moved aside is left as it is: the session
// runs without a store rather than write over it.
TEST_F(RegistryStoreTest, DamagedStoreThatCannotBeKeptIsNotOverwritten) {
  // Long enough that the kept name is beyond what the file system allows.
  const fs::path long_store = dir_ / (std::string(240, 's') + ".json");
  // The text is 11 characters long, which is why the logged parse error points at column 11.
  test_support::write_file(long_store, "{\"version\":");
  testing::internal::CaptureStderr();
  DocumentRegistry registry = DocumentRegistry::load_or_create(long_store);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[marl] bridge registry store is corrupt, recreating: EOF while parsing a value at line 1 column 11\n"
            "[marl] bridge registry store could not keep the damaged file, running without persistence this "
            "session: File name too long (os error 36)\n");
  // Without a store path, registrations stay in memory only.
  EXPECT_FALSE(registry.store_path());

  test_support::write_file(dir_ / "notes" / "a.md", "# A");
  ASSERT_TRUE(registry.register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", std::nullopt));
  EXPECT_EQ(test_support::read_file(long_store), "{\"version\":");
  // Nothing else beside it but the notes and the lock of the store's writes.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
  // The lock is named document_registry.lock even though this store has another name, and no kept
  // copy or new store appears beside it.
  EXPECT_EQ(names, (std::set<std::string>{long_store.filename().string(), "notes", "document_registry.lock"}));
}

// A directory where the store should be is unreadable: the session runs without a store, later
// registrations log nothing and leave the directory empty, and once it is removed the next load
// creates a regular file again.
TEST_F(RegistryStoreTest, UnreadableStoreRunsWithoutPersistence) {
  fs::create_directory(store());
  std::optional<DocumentRegistry> registry;
  const std::string err = load(registry);
  EXPECT_EQ(err.rfind("[marl] bridge registry store unreadable, running without persistence this session: ", 0), 0u)
      << err;
  EXPECT_FALSE(registry->store_path());

  test_support::write_file(dir_ / "notes" / "a.md", "# A");
  testing::internal::CaptureStderr();
  auto registered = registry->register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(registered);
  EXPECT_TRUE(fs::is_directory(store()));
  EXPECT_TRUE(fs::is_empty(store()));

  fs::remove(store());
  std::optional<DocumentRegistry> again;
  EXPECT_EQ(load(again), "");
  EXPECT_TRUE(fs::is_regular_file(store()));
}

// A second load over the same file is silent, keeps the secret, and restores each entry's path,
// asset root, kind and display name, so tokens issued before still read the file.
TEST_F(RegistryStoreTest, RegistrationsSurviveARestartUnderTheSameTokens) {
  test_support::write_file(dir_ / "notes" / "a.md", "# A");
  test_support::write_file(dir_ / "notes" / "b.csv", "x,y");
  std::optional<DocumentRegistry> first;
  load(first);
  auto a = first->register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", std::nullopt);
  auto b = first->register_markdown_path_with_asset_root(dir_ / "notes" / "b.csv", dir_.path());
  ASSERT_TRUE(a && b);
  written(*first);

  std::optional<DocumentRegistry> second;
  EXPECT_EQ(load(second), "");
  EXPECT_EQ(second->token_secret(), first->token_secret());
  auto restored = second->get(b->token);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->path, dir_ / "notes" / "b.csv");
  EXPECT_EQ(restored->asset_root, dir_.path());
  EXPECT_EQ(restored->kind, DocumentKind::Csv);
  EXPECT_EQ(restored->display_name, "b.csv");
  EXPECT_EQ(second->read_document(a->token)->content, "# A");
}

// Two bridges over one store, as when two started at once: neither's write
// drops what the other wrote, and after a restart every link that either
// handed out still opens. The store keeps the secret it was written with.
TEST_F(RegistryStoreTest, TwoRegistriesOverOneStoreLoseNoEntry) {
  // Registrations alternate between the two registries, so each write must merge with what the
  // other already stored. In the own_secret case the second registry has a different secret, yet
  // the restarted one keeps the first's secret and still opens tokens made under the other, so
  // stored tokens are looked up as they are, not derived again.
  const std::string names[] = {"a.md", "b.md", "c.md", "d.md"};
  for (const std::string& name : names) test_support::write_file(dir_ / "notes" / name, "# " + name);
  struct Case {
    const char* name;
    bool own_secret;  // the second started before the store existed
  } cases[] = {{"loaded", false}, {"own_secret", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store());
    std::optional<DocumentRegistry> first;
    load(first);
    std::optional<DocumentRegistry> second;
    if (c.own_secret) {
      second.emplace(std::string(64, 'e'), store());
    } else {
      load(second);
    }
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < std::size(names); ++i) {
      DocumentRegistry& registry = i % 2 == 0 ? *first : *second;
      auto registered = registry.register_markdown_path_with_asset_root(dir_ / "notes" / names[i], std::nullopt);
      ASSERT_TRUE(registered);
      tokens.push_back(registered->token);
    }
    written(*first);
    written(*second);

    std::optional<DocumentRegistry> restarted;
    EXPECT_EQ(load(restarted), "");
    EXPECT_EQ(restarted->token_secret(), first->token_secret());
    for (std::size_t i = 0; i < std::size(names); ++i) {
      auto document = restarted->read_document(tokens[i]);
      ASSERT_TRUE(document) << names[i];
      EXPECT_EQ(document->content, "# " + names[i]);
    }
  }
}

// A path that is not UTF-8 still registers and stays usable, and its write logs one failure. The
// next write stores the plain note alone, so at the registry level such an entry is left out of
// the store rather than failing the whole write, as persist_to does on its own.
TEST_F(RegistryStoreTest, PathThatIsNotUtf8StaysInMemoryAndKeepsNoOtherDocumentOut) {
  test_support::write_file(dir_ / "notes" / "caf\xe9.md", "x");
  test_support::write_file(dir_ / "notes" / "b.md", "y");
  std::optional<DocumentRegistry> registry;
  load(registry);
  testing::internal::CaptureStderr();
  auto odd = registry->register_markdown_path_with_asset_root(dir_ / "notes" / "caf\xe9.md", std::nullopt);
  ASSERT_TRUE(odd);
  ASSERT_TRUE(registry->wait_persisted(odd->store_ticket, std::chrono::seconds(10)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[marl] bridge registry persist failed: path contains invalid UTF-8 characters\n");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(registry->get(odd->token));

  testing::internal::CaptureStderr();
  auto plain = registry->register_markdown_path_with_asset_root(dir_ / "notes" / "b.md", std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(registry->wait_persisted(plain->store_ticket, std::chrono::seconds(10)));
  // Whatever this write logged is not checked; only the stored entries are.
  testing::internal::GetCapturedStderr();
  auto stored = bridge::registry_store::load_from(store());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 1u);
  EXPECT_EQ(stored->entries[0].token, plain->token);
}

// A link planted at the temporary name is removed, not written through: the file it points to
// keeps its text and the store is still written. A plain leftover is removed before the next
// write, and the store keeps mode 0600.
TEST_F(RegistryStoreTest, LeftoverOrPlantedTemporaryFileIsReplacedNotFollowed) {
  const fs::path temporary = dir_ / "document_registry.json.tmp";
  const fs::path outside = dir_ / "outside.json";
  test_support::write_file(outside, "keep");
  fs::create_symlink(outside, temporary);

  std::optional<DocumentRegistry> registry;
  load(registry);
  EXPECT_EQ(test_support::read_file(outside), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_TRUE(bridge::registry_store::load_from(store()));

  // A plain leftover is removed before the next write.
  test_support::write_file(temporary, "leftover");
  written(*registry);
  EXPECT_FALSE(fs::exists(temporary));
  struct stat info {};
  ASSERT_EQ(::stat(store().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The file's bytes equal json::to_pretty of the entries read back, so the registry writes through
// the same serializer as the record layer. The 2 ms sleep makes the lookup time later than the
// creation time, and registering b then triggers the write that must store that later time.
TEST_F(RegistryStoreTest, StoreWrittenFromTheRegistryIsWhatTheRecordLayerWrites) {
  test_support::write_file(dir_ / "notes" / "a.md", "# A");
  test_support::write_file(dir_ / "notes" / "caf\u00e9 \"q\" \\.csv", "x");
  test_support::write_file(dir_ / "notes" / "\u65e5\u672c" / "b.jsonl", "{}");
  std::optional<DocumentRegistry> registry;
  load(registry);
  auto a = registry->register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", std::nullopt);
  ASSERT_TRUE(a);
  ASSERT_TRUE(registry->register_markdown_path_with_asset_root(dir_ / "notes" / "caf\u00e9 \"q\" \\.csv", dir_.path()));
  // A lookup refreshes the time in memory; the next write stores it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto looked_up = registry->get(a->token)->last_used_unix_ms;
  ASSERT_GT(looked_up, a->created_at_unix_ms);
  const fs::path b = dir_ / "notes" / "\u65e5\u672c" / "b.jsonl";
  ASSERT_TRUE(registry->register_markdown_path_with_asset_root(b, std::nullopt));
  written(*registry);

  const auto stored = stored_as_in(*registry);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(test_support::read_file(store()), json::to_pretty(RegistryStoreFile{1, registry->token_secret(), stored}));
  for (const StoredEntry& entry : stored) {
    if (entry.token == a->token) {
      EXPECT_EQ(entry.last_used_unix_ms, looked_up);
    }
  }
}

// The largest 128-bit value is read into json::u128 and written back unchanged when registering b
// rewrites the store.
TEST_F(RegistryStoreTest, TimesBeyond64BitsSurviveALoadAndTheNextWrite) {
  const std::string max_u128 = "340282366920938463463374607431768211455";
  test_support::write_file(store(), store_json(entry_json("t-huge", "/n/a.md", R"(,"lastUsedUnixMs":)" + max_u128)));
  test_support::write_file(dir_ / "notes" / "b.md", "b");
  std::optional<DocumentRegistry> registry;
  EXPECT_EQ(load(registry), "");
  ASSERT_TRUE(registry->register_markdown_path_with_asset_root(dir_ / "notes" / "b.md", std::nullopt));
  written(*registry);
  auto stored = bridge::registry_store::load_from(store());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 2u);
  auto huge = std::find_if(stored->entries.begin(), stored->entries.end(),
                           [](const StoredEntry& entry) { return entry.token == "t-huge"; });
  ASSERT_NE(huge, stored->entries.end());
  EXPECT_EQ(huge->last_used_unix_ms, ~json::u128{0});
}

// The file name of note `i` of thread `t`.
std::string note_name(int t, int i) {
  // For example, thread 3 and note 11 give "3-11.md", so no two threads share a file.
  std::string name = std::to_string(t);
  name += '-';
  name += std::to_string(i);
  name += ".md";
  return name;
}

// Eight threads register twelve distinct notes each, 96 in all. Every token must reach the store,
// with no error logged and no temporary file left behind.
TEST_F(RegistryStoreTest, ConcurrentRegistrationsLeaveAWholeStoreWithEveryToken) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      test_support::write_file(dir_ / "notes" / note_name(t, i), "x");
    }
  }
  std::optional<DocumentRegistry> registry;
  load(registry);
  std::vector<std::vector<std::string>> tokens(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = registry->register_markdown_path_with_asset_root(dir_ / "notes" / note_name(t, i), std::nullopt);
        if (r) {
          tokens[t].push_back(r->token);
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  written(*registry);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failures.load(), 0);

  auto stored = bridge::registry_store::load_from(store());
  ASSERT_TRUE(stored) << stored.error().to_string();
  std::set<std::string> on_disk;
  for (const auto& entry : stored->entries) on_disk.insert(entry.token);
  EXPECT_EQ(on_disk.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& list : tokens) {
    for (const auto& token : list) EXPECT_TRUE(on_disk.contains(token));
  }
  EXPECT_FALSE(fs::exists(dir_ / "document_registry.json.tmp"));
}

// Registrations that replace entries while another thread's store write is
// under way, and lookups meanwhile: every write must read whole entries, and
// the last one must hold each document once, as last registered.
TEST_F(RegistryStoreTest, ReplacingEntriesDuringStoreWritesLeavesAWholeStore) {
  // Four threads register the two shared notes again and again, each with its own root, while a
  // reader checks that the first token always resolves to shared-0. The final store must hold
  // exactly two entries whose roots match memory, that is, the last registration of each note.
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  const fs::path shared[] = {dir_ / "notes" / "shared-0.md", dir_ / "notes" / "shared-1.md"};
  for (const fs::path& note : shared) test_support::write_file(note, "x");
  for (int t = 0; t < kThreads; ++t) fs::create_directories(dir_ / ("root-" + std::to_string(t)));
  std::optional<DocumentRegistry> registry;
  load(registry);
  const auto first = registry->register_markdown_path_with_asset_root(shared[0], std::nullopt);
  ASSERT_TRUE(first);

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const fs::path root = dir_ / ("root-" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        if (!registry->register_markdown_path_with_asset_root(shared[i % 2], root)) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto document = registry->get(first->token);
      if (!document || document->path != shared[0]) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  written(*registry);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(stored_as_in(*registry).size(), 2u);
}

}  // namespace
