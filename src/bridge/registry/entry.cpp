/*
 * Packs each registered document's texts into one block sized for it, and keeps the map from token
 * to entry that the registry reads and stores. make counts the bytes, storing the token and path
 * and pointing the asset root and display texts into the path whenever they begin or end it, so
 * shared text is held once. DocumentMap::put replaces any entry under the same token. Between
 * begin_store_write and end_store_write, replaced entries are kept rather than freed, because the
 * writer's list holds raw pointers to them.
 */
#include "bridge/registry/entry.h"

#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "bridge/registry/store.h"
#include "common/text.h"

namespace bridge::registry {

namespace {

// Where `text` stands in `path` when it begins or ends it.
std::optional<std::size_t> position_in_path(std::string_view path, std::string_view text) {
  // The start is tried first: for the path /a/b, the text /a gives 0 and the text b gives 3.
  if (path.starts_with(text)) return 0;
  if (path.ends_with(text)) return path.size() - text.size();
  return std::nullopt;
}

// Text found at either end of the path costs no bytes of its own, since place points into the path
// instead.
std::size_t own_bytes(std::string_view path, std::string_view text) {
  return position_in_path(path, text) ? 0 : text.size();
}

}  // namespace

std::expected<EntryRef, common::IoError> DocumentEntry::make(const Fields& fields) {
  // Example: a 10-byte token, path /d/x.md (7), asset root /d (a prefix, 0), display name x.md (a
  // suffix, 0) and a 9-byte display path found elsewhere give 26.
  const std::size_t bytes = fields.token.size() + fields.path.size() + own_bytes(fields.path, fields.asset_root) +
                            own_bytes(fields.path, fields.display_name) + own_bytes(fields.path, fields.display_path);
  // Offsets are 32 bits wide.
  if (bytes > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(common::IoError::custom(common::IoErrorKind::InvalidData, "registry entry too long"));
  }
  // The byte count goes to the entry's allocation through TextBytes, so that the constructor's
  // copies from texts() have that much room.
  return EntryRef(new (TextBytes{bytes}) DocumentEntry(fields));
}

DocumentEntry::DocumentEntry(const Fields& fields)
    : kind_(fields.kind),
      storable_(registry_store::storable_path(fields.path) && registry_store::storable_path(fields.asset_root)),
      all_utf8_(storable_ && common::is_valid_utf8(fields.token) && common::is_valid_utf8(fields.display_name) &&
                common::is_valid_utf8(fields.display_path)) {
  // Spans are offsets from texts(), which the 32-bit check in make keeps in range.
  std::uint32_t end = 0;
  auto append = [&](std::string_view text) {
    std::memcpy(texts() + end, text.data(), text.size());
    const Span span{end, static_cast<std::uint32_t>(text.size())};
    end += span.size;
    return span;
  };
  auto place = [&](std::string_view text) {
    if (auto at = position_in_path(fields.path, text)) {
      return Span{path_.offset + static_cast<std::uint32_t>(*at), static_cast<std::uint32_t>(text.size())};
    }
    return append(text);
  };
  // The path must be appended before any text is placed, since a placed span is counted from
  // path_.offset.
  token_ = append(fields.token);
  path_ = append(fields.path);
  asset_root_ = place(fields.asset_root);
  display_name_ = place(fields.display_name);
  display_path_ = place(fields.display_path);
}

// Copies every text out of the entry, so the capability does not depend on the entry or the map's
// lock.
DocumentCapability DocumentEntry::capability(json::u128 last_used_unix_ms) const {
  return DocumentCapability{std::filesystem::path(path()),
                            std::filesystem::path(asset_root()),
                            std::string(display_name()),
                            std::string(display_path()),
                            kind_,
                            last_used_unix_ms};
}

// Hands views into the entry rather than copies, so the entry must outlive the writer's use of
// them.
registry_store::EntryText DocumentEntry::store_text(json::u128 last_used_unix_ms) const {
  return registry_store::EntryText{token(),        path(),         asset_root(),      kind_,
                                   display_name(), display_path(), last_used_unix_ms, all_utf8_};
}

void DocumentMap::put(EntryRef entry, json::u128 last_used_unix_ms) {
  const std::string_view token = entry->token();
  if (auto found = slots_.find(token); found != slots_.end()) {
    // Its key views the old entry's token, which goes with it: the slot is
    // made again under the new entry's.
    if (store_write_) kept_.push_back(std::move(found->second.entry));
    slots_.erase(found);
  }
  // The token view points into the entry itself, so it stays a valid key for as long as the slot
  // holds that entry.
  slots_.emplace(token, Slot{std::move(entry), last_used_unix_ms});
}

Slot* DocumentMap::find(std::string_view token) {
  auto found = slots_.find(token);
  return found == slots_.end() ? nullptr : &found->second;
}

void DocumentMap::begin_store_write(std::vector<StoreItem>& items) {
  store_write_ = true;
  items.clear();
  // With room to spare: growing the list by exactly one document at each
  // registration would move it to a new block every time.
  if (items.capacity() < slots_.size()) items.reserve(slots_.size() + slots_.size() / 8);
  for (const auto& [token, slot] : slots_) items.push_back(StoreItem{slot.entry.get(), slot.last_used_unix_ms});
}

// Ends the write and hands back the entries replaced during it, leaving kept_ empty for the next
// write.
std::vector<EntryRef> DocumentMap::end_store_write() {
  store_write_ = false;
  return std::exchange(kept_, {});
}

}  // namespace bridge::registry
