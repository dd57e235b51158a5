/*
 * Builds the store file's JSON by hand in a fixed layout (version, tokenSecret and an entries
 * array) and streams it through a sink in chunks instead of holding it whole. The constructor
 * writes the header, each add appends one entry and passes the buffer on once it reaches
 * kChunkBytes, and finish closes the array and object and flushes the rest. The calls must come in
 * that order, with finish last. The first sink error is kept, and every later add does nothing.
 */
#include "bridge/registry_store_writer.h"

#include <utility>

#include "bridge/registry_store.h"
#include "common/files.h"

namespace bridge::registry_store {

// The header waits in the buffer; nothing reaches the sink until an add fills a chunk or finish
// runs.
StoreTextWriter::StoreTextWriter(std::uint32_t version, std::string_view token_secret, Sink sink)
    : sink_(std::move(sink)) {
  // A little more than a chunk, so that the entry that fills it seldom has to
  // grow the buffer.
  buffer_.reserve(kChunkBytes + 4096);
  buffer_ += "{\n  \"version\": ";
  buffer_ += std::to_string(version);
  buffer_ += ",\n  \"tokenSecret\": ";
  json::append_quoted(buffer_, token_secret);
  buffer_ += ",\n  \"entries\": [";
}

void StoreTextWriter::add(const EntryText& entry) {
  if (failure_) return;
  // any_entry_ keeps the comma off the first entry.
  buffer_ += any_entry_ ? ",\n    {\n      \"token\": " : "\n    {\n      \"token\": ";
  any_entry_ = true;
  json::append_quoted(buffer_, entry.token);
  buffer_ += ",\n      \"path\": ";
  json::append_quoted(buffer_, entry.path);
  buffer_ += ",\n      \"assetRoot\": ";
  json::append_quoted(buffer_, entry.asset_root);
  buffer_ += ",\n      \"kind\": ";
  json::append_quoted(buffer_, json::enum_name(entry.kind));
  buffer_ += ",\n      \"displayName\": ";
  json::append_quoted(buffer_, entry.display_name);
  buffer_ += ",\n      \"displayPath\": ";
  json::append_quoted(buffer_, entry.display_path);
  buffer_ += ",\n      \"lastUsedUnixMs\": ";
  buffer_ += json::u128_to_string(entry.last_used_unix_ms);
  buffer_ += "\n    }";
  // A chunk can pass kChunkBytes by up to one entry's length.
  if (buffer_.size() >= kChunkBytes) hand_on();
}

std::expected<void, common::IoError> StoreTextWriter::finish() {
  if (!failure_) {
    // With no entries the array closes as "[]" on the same line.
    buffer_ += any_entry_ ? "\n  ]\n}" : "]\n}";
    hand_on();
  }
  if (failure_) return std::unexpected(std::move(*failure_));
  return {};
}

void StoreTextWriter::hand_on() {
  if (auto handed = sink_(buffer_); !handed) failure_ = std::move(handed.error());
  // The buffer is cleared even when the sink fails, so those bytes are dropped.
  buffer_.clear();
}

std::expected<void, common::IoError> write_store(const std::filesystem::path& path, std::uint32_t version,
                                                 std::string_view token_secret,
                                                 const std::function<void(StoreTextWriter&)>& add_entries) {
  // The file is given owner-only permissions, since it holds the token secret. The result of
  // finish, including any append error, becomes the result of the replacement callback.
  return common::replace_file_with(
      path, kRegistryStoreFileName, {.mode = 0600, .force_mode = true, .sync = false},
      [&](common::NewFile& file) {
        StoreTextWriter writer(version, token_secret, [&file](std::string_view chunk) { return file.append(chunk); });
        add_entries(writer);
        return writer.finish();
      });
}

}  // namespace bridge::registry_store
