// The registry store: the document-token secret and the registered documents
// on disk, so that links handed out earlier survive a restart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/registry/document_kind.h"
#include "common/files.h"
#include "common/io_error.h"
#include "json/record.h"

namespace bridge::registry_store {

inline constexpr std::string_view kRegistryStoreFileName = "document_registry.json";

// A stored kind is read leniently: an entry whose kind cannot be read is still
// a usable entry (its path's extension decides first anyway).
struct LenientKind {
  registry::DocumentKind value = registry::DocumentKind::Markdown;
  bool operator==(const LenientKind&) const = default;
};

// One of the four names, or an object holding one name as its only key with
// null as its value; anything else is Markdown.
registry::DocumentKind lenient_kind(const json::Value& value);

struct StoredEntry {
  std::string token;
  std::string path;        // canonical path; must be valid UTF-8 to be written
  std::string asset_root;  // canonical asset root; likewise
  LenientKind kind;
  std::string display_name;
  std::string display_path;
  json::u128 last_used_unix_ms = 0;

  bool operator==(const StoredEntry&) const = default;
};

struct RegistryStoreFile {
  std::uint32_t version = 1;
  std::string token_secret;
  std::vector<StoredEntry> entries;
  bool operator==(const RegistryStoreFile&) const = default;
};

std::filesystem::path registry_store_path(const std::filesystem::path& app_data_dir);

// The largest store that is read: a hundred thousand documents take some
// forty mebibytes, so no store a person's registrations make comes near.
// A larger file is treated as a store that cannot be read.
inline constexpr std::size_t kStoreReadLimit = 256 * 1024 * 1024;

// A failed read is returned as it is (a missing file has the kind NotFound);
// content that does not parse is InvalidData, or UnexpectedEof when it ends
// early. The store is read only when it is a regular file of at most
// kStoreReadLimit bytes, never through a symbolic link, and opening it
// never waits; and only when it belongs to the effective user and neither
// group nor others may write it, since a store that another user could put
// there holds a secret they know (any of these is an error of another kind,
// as for a store that cannot be read).
std::expected<RegistryStoreFile, common::IoError> load_from(const std::filesystem::path& path);

// What a failed read of the store means for the registry; every read of it,
// at start-up and before each write, goes by this one answer.
enum class ReadFailure {
  Missing,     // nothing there: the store is made anew
  Damaged,     // it does not read as a store: set aside, then made anew
  Unreadable,  // anything else (a link, a FIFO, a directory, a file too
               // large, no descriptor to spare): left alone
};
ReadFailure read_failure_of(const common::IoError& error);

// A store as read, with the identity of the file it was read from.
struct LoadedStore {
  RegistryStoreFile file;
  common::FileIdentity identity;
};

// Reads the store as load_from does, unless the file at `path` is still the
// one `seen` describes: then none.
std::expected<std::optional<LoadedStore>, common::IoError> load_if_changed(
    const std::filesystem::path& path, const std::optional<common::FileIdentity>& seen);

// True when the store can hold the path: its bytes are valid UTF-8.
bool storable_path(std::string_view path);

// The store's text; fails when a path is not valid UTF-8.
std::expected<std::string, common::IoError> to_file_text(const RegistryStoreFile& store);

// Replaces the file atomically through "<name>.tmp" beside it, mode 0600.
std::expected<void, common::IoError> persist_to(const RegistryStoreFile& store, const std::filesystem::path& path);

// How many damaged stores are kept beside the store.
inline constexpr std::size_t kKeptDamagedStores = 5;

// Moves a store that cannot be read aside before it is recreated, so that the
// links it held can still be recovered: renamed to "<store name>.corrupt-<unix
// ms>" beside it, never over an existing file, and only the newest
// kKeptDamagedStores such files are kept. Gives the kept file's path.
std::expected<std::filesystem::path, common::IoError> keep_damaged_store(const std::filesystem::path& store);
// The same at the given time.
std::expected<std::filesystem::path, common::IoError> keep_damaged_store(const std::filesystem::path& store,
                                                                         std::uint64_t unix_ms);

}  // namespace bridge::registry_store

template <>
struct json::Codec<bridge::registry_store::LenientKind> {
  static Decoded<bridge::registry_store::LenientKind> decode(const Value& v) {
    return bridge::registry_store::LenientKind{bridge::registry_store::lenient_kind(v)};
  }
  static Value encode(const bridge::registry_store::LenientKind& k) {
    return Codec<bridge::registry::DocumentKind>::encode(k.value);
  }
};

template <>
struct json::RecordTraits<bridge::registry_store::StoredEntry> {
  using E = bridge::registry_store::StoredEntry;
  static constexpr std::string_view name = "StoredEntry";
  static constexpr auto fields = std::make_tuple(
      json::required("token", &E::token), json::required("path", &E::path), json::required("assetRoot", &E::asset_root),
      json::defaulted("kind", &E::kind), json::required("displayName", &E::display_name),
      json::required("displayPath", &E::display_path), json::defaulted("lastUsedUnixMs", &E::last_used_unix_ms));
};

template <>
struct json::RecordTraits<bridge::registry_store::RegistryStoreFile> {
  using F = bridge::registry_store::RegistryStoreFile;
  static constexpr std::string_view name = "RegistryStoreFile";
  static constexpr auto fields =
      std::make_tuple(json::required("version", &F::version), json::required("tokenSecret", &F::token_secret),
                      json::defaulted("entries", &F::entries));
};
