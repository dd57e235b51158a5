// Writing the registry store straight from the documents into the file: the
// text passes through a small buffer, so a store of a hundred thousand
// documents never stands whole in memory, as a text or as a value tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/registry/document_kind.h"
#include "common/files.h"
#include "common/io_error.h"
#include "json/record.h"

namespace bridge::registry_store {

// One stored entry as the writer takes it.
struct EntryText {
  std::string_view token;
  std::string_view path;
  std::string_view asset_root;
  registry::DocumentKind kind = registry::DocumentKind::Markdown;
  std::string_view display_name;
  std::string_view display_path;
  json::u128 last_used_unix_ms = 0;
  // The texts are known to be valid UTF-8 and are not checked again.
  bool known_utf8 = false;
};

// Writes the text the record layer gives for a RegistryStoreFile, byte for
// byte: two spaces a level, one key a line, ": " after keys, "[]" for no
// entries, no newline at the end. It hands the text on to `sink` in chunks of
// about kChunkBytes. Paths are written as they are: the caller leaves out
// what is not valid UTF-8.
class StoreTextWriter {
 public:
  using Sink = std::function<std::expected<void, common::IoError>(std::string_view)>;
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  // The keys, quotation marks and line breaks of one entry, and its time.
  static constexpr std::size_t kEntryFraming = 256;

  StoreTextWriter(std::uint32_t version, std::string_view token_secret, Sink sink);

  // After a failure of the sink, does nothing.
  void add(const EntryText& entry);
  // Ends the text and hands on the rest; answers the sink's first failure.
  std::expected<void, common::IoError> finish();

 private:
  void hand_on();

  Sink sink_;
  std::string buffer_;
  bool any_entry_ = false;
  std::optional<common::IoError> failure_;
};

// Replaces the store at `path` atomically, through "<name>.tmp" created fresh
// beside it with mode 0600, with the text of the entries that `add_entries`
// gives the writer.
std::expected<void, common::IoError> write_store(const std::filesystem::path& path, std::uint32_t version,
                                                 std::string_view token_secret,
                                                 const std::function<void(StoreTextWriter&)>& add_entries);
// The same for a caller that has had its turn at the store's directory.
std::expected<void, common::IoError> write_store(const common::WriteTurn& held, const std::filesystem::path& path,
                                                 std::uint32_t version, std::string_view token_secret,
                                                 const std::function<void(StoreTextWriter&)>& add_entries);

}  // namespace bridge::registry_store
