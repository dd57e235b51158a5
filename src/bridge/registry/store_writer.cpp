/*
 * StoreTextWriter builds the store's JSON text in a buffer and passes it to a sink whenever the
 * buffer reaches kChunkBytes, so a large registry is never held whole as text. The constructor
 * writes the header, add appends one entry, and finish closes the entries array and the object and
 * passes on the rest. After the sink's first failure, later adds do nothing and finish returns
 * that failure. write_store connects a writer to a new file that replaces the store, with mode
 * forced to 0600 and no sync.
 */
#include "bridge/registry/store_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/text.h"

#include "bridge/registry/store.h"
#include "common/files.h"

namespace bridge::registry_store {

StoreTextWriter::StoreTextWriter(std::uint32_t version, std::string_view token_secret, Sink sink)
    : sink_(std::move(sink)) {
  // A little more than a chunk, so that the entry that fills it seldom has to
  // grow the buffer.
  buffer_.reserve(kChunkBytes + 4096);
  // Opens the object and the entries array; add puts each entry inside, and finish closes both.
  buffer_ += "{\n  \"version\": ";
  buffer_ += std::to_string(version);
  buffer_ += ",\n  \"tokenSecret\": ";
  json::append_quoted(buffer_, token_secret);
  buffer_ += ",\n  \"entries\": [";
}

namespace {

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* put_decimal(char* at, json::u128 value) {
  // Twenty characters hold any 64-bit value, the largest having 20 digits; larger 128-bit values
  // go through a string.
  if (value <= static_cast<json::u128>(UINT64_MAX)) {
    return std::to_chars(at, at + 20, static_cast<std::uint64_t>(value)).ptr;
  }
  return put(at, json::u128_to_string(value));
}

}  // namespace

void StoreTextWriter::add(const EntryText& entry) {
  // After a sink failure nothing more is built.
  if (failure_) return;
  // The texts a store holds are valid UTF-8 but for a name that is not,
  // which the record layer writes with replacement characters.
  std::string repaired[5];
  const std::string_view given[] = {entry.token, entry.path, entry.asset_root, entry.display_name, entry.display_path};
  std::string_view texts[5];
  std::size_t most = kEntryFraming;
  for (std::size_t i = 0; i < 5; ++i) {
    texts[i] = given[i];
    // repaired owns the replacement text, which texts[i] then views.
    if (!entry.known_utf8 && !common::is_valid_utf8(given[i])) texts[i] = repaired[i] = common::lossy_utf8(given[i]);
    // Worst case, every byte escapes to six characters plus two quotes: a 10-byte token reserves
    // 62.
    most += 6 * texts[i].size() + 2;
  }
  const std::string_view kind = json::enum_name(entry.kind);
  const std::size_t start = buffer_.size();
  // Written straight into the buffer, with room for every byte escaped and
  // the escaping copy's slack.
  buffer_.resize_and_overwrite(start + most + kind.size() + json::kEscapeSlack, [&](char* data, std::size_t) {
    // A comma precedes each entry except the first.
    char* at = put(data + start, any_entry_ ? ",\n    {\n      \"token\": " : "\n    {\n      \"token\": ");
    at = json::quote_into(texts[0], at);
    at = put(at, ",\n      \"path\": ");
    at = json::quote_into(texts[1], at);
    at = put(at, ",\n      \"assetRoot\": ");
    at = json::quote_into(texts[2], at);
    at = put(at, ",\n      \"kind\": ");
    at = json::quote_into(kind, at);
    at = put(at, ",\n      \"displayName\": ");
    at = json::quote_into(texts[3], at);
    at = put(at, ",\n      \"displayPath\": ");
    at = json::quote_into(texts[4], at);
    at = put(at, ",\n      \"lastUsedUnixMs\": ");
    at = put_decimal(at, entry.last_used_unix_ms);
    at = put(at, "\n    }");
    return static_cast<std::size_t>(at - data);
  });
  any_entry_ = true;
  // Every chunk passed on holds at least kChunkBytes, except the last.
  if (buffer_.size() >= kChunkBytes) hand_on();
}

std::expected<void, common::IoError> StoreTextWriter::finish() {
  if (!failure_) {
    // An empty list closes as "[]" on the same line.
    buffer_ += any_entry_ ? "\n  ]\n}" : "]\n}";
    hand_on();
  }
  if (failure_) return std::unexpected(std::move(*failure_));
  return {};
}

void StoreTextWriter::hand_on() {
  // The failure is remembered for finish; the buffer is cleared either way.
  if (auto handed = sink_(buffer_); !handed) failure_ = std::move(handed.error());
  buffer_.clear();
}

namespace {

constexpr common::NewFileOptions kStoreFileOptions{.mode = 0600, .force_mode = true, .sync = false};

std::function<std::expected<void, common::IoError>(common::NewFile&)> store_text(
    std::uint32_t version, std::string_view token_secret, const std::function<void(StoreTextWriter&)>& add_entries) {
  // add_entries is captured by reference and token_secret as a view, so the returned function must
  // run before write_store returns, as it does within replace_file_with.
  return [=, &add_entries](common::NewFile& file) {
    StoreTextWriter writer(version, token_secret, [&file](std::string_view chunk) { return file.append(chunk); });
    add_entries(writer);
    return writer.finish();
  };
}

}  // namespace

std::expected<void, common::IoError> write_store(const std::filesystem::path& path, std::uint32_t version,
                                                 std::string_view token_secret,
                                                 const std::function<void(StoreTextWriter&)>& add_entries) {
  return common::replace_file_with(path, kRegistryStoreFileName, kStoreFileOptions,
                                   store_text(version, token_secret, add_entries));
}

// The same write, for a caller that already holds the store directory's write turn.
std::expected<void, common::IoError> write_store(const common::WriteTurn& held, const std::filesystem::path& path,
                                                 std::uint32_t version, std::string_view token_secret,
                                                 const std::function<void(StoreTextWriter&)>& add_entries) {
  return common::replace_file_with(held, path, kRegistryStoreFileName, kStoreFileOptions,
                                   store_text(version, token_secret, add_entries));
}

}  // namespace bridge::registry_store
