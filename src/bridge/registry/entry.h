// How the registry holds its documents: compactly, since a registry may hold
// a hundred thousand of them, and shared, so that a store write can take the
// documents it writes without copying them.
#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "bridge/registry/registry.h"
#include "bridge/registry/store_writer.h"

namespace bridge::registry {

// One registered document: immutable once made, and one block of memory
// with all its texts. The asset root, display name and display path are not
// held twice when they are already the beginning or the end of the path, as
// the asset root (the file's folder) and the display name (its name) usually
// are.
class DocumentEntry : public boost::intrusive_ref_counter<DocumentEntry, boost::thread_safe_counter> {
 public:
  struct Fields {
    std::string_view token;
    std::string_view path;
    std::string_view asset_root;
    std::string_view display_name;
    std::string_view display_path;
    DocumentKind kind = DocumentKind::Markdown;
  };

  // InvalidData when its texts together pass the 4 GiB its offsets reach:
  // no real path or name does, but a store file edited by hand could.
  static std::expected<boost::intrusive_ptr<const DocumentEntry>, common::IoError> make(const Fields& fields);

  std::string_view token() const { return text(token_); }
  std::string_view path() const { return text(path_); }
  std::string_view asset_root() const { return text(asset_root_); }
  std::string_view display_name() const { return text(display_name_); }
  std::string_view display_path() const { return text(display_path_); }
  DocumentKind kind() const { return kind_; }
  // Whether the store can hold it: both paths are valid UTF-8.
  bool storable() const { return storable_; }

  // Asks for the entry's memory ahead of its use: the fields and the texts
  // that follow them, which for most documents end within 192 bytes.
  void prefetch() const {
    const char* block = reinterpret_cast<const char*>(this);
    __builtin_prefetch(block);
    __builtin_prefetch(block + 64);
    __builtin_prefetch(block + 128);
  }

  DocumentCapability capability(json::u128 last_used_unix_ms) const;
  registry_store::EntryText store_text(json::u128 last_used_unix_ms) const;

  DocumentEntry(const DocumentEntry&) = delete;
  DocumentEntry& operator=(const DocumentEntry&) = delete;

  // The texts follow the entry in the same block.
  struct TextBytes {
    std::size_t count;
  };
  static void* operator new(std::size_t size, TextBytes texts) { return ::operator new(size + texts.count); }
  static void operator delete(void* entry, TextBytes) { ::operator delete(entry); }
  static void operator delete(void* entry) { ::operator delete(entry); }

 private:
  // A text of the entry: where it starts in the block's texts, and its size.
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };

  explicit DocumentEntry(const Fields& fields);
  char* texts() { return reinterpret_cast<char*>(this + 1); }
  const char* texts() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view text(Span span) const { return {texts() + span.offset, span.size}; }

  DocumentKind kind_;
  bool storable_;
  // Every text is valid UTF-8, checked once here rather than at every
  // store write.
  bool all_utf8_;
  Span token_;
  Span path_;
  Span asset_root_;
  Span display_name_;
  Span display_path_;
};

using EntryRef = boost::intrusive_ptr<const DocumentEntry>;

// A document in the map, with the time of its last use, which lookups
// refresh under the map's lock.
struct Slot {
  EntryRef entry;
  json::u128 last_used_unix_ms = 0;
};

// A document as a store write takes it.
struct StoreItem {
  const DocumentEntry* entry = nullptr;
  json::u128 last_used_unix_ms = 0;
};

// Token to document. Each key is a view of the token inside its own entry,
// so a token is not held twice and a lookup needs no copy of it. The slots
// lie side by side in one array, so that taking a store write's list under
// the lock is one pass over it; the entries themselves lie elsewhere, and the
// writer fetches them ahead while it makes the text with the map unlocked.
class DocumentMap {
 public:
  // Adds the entry, or replaces the one under the same token.
  void put(EntryRef entry, json::u128 last_used_unix_ms);
  Slot* find(std::string_view token);
  std::size_t size() const { return slots_.size(); }
  void reserve(std::size_t count) { slots_.reserve(count); }

  // One store write at a time takes every document into `items`, without
  // touching the entries themselves: the pointers stay valid until
  // end_store_write, because an entry replaced in the meantime is kept
  // until then.
  void begin_store_write(std::vector<StoreItem>& items);
  // The entries kept for the write, to be let go of outside the lock.
  std::vector<EntryRef> end_store_write();

 private:
  boost::unordered_flat_map<std::string_view, Slot, std::hash<std::string_view>> slots_;
  bool store_write_ = false;
  std::vector<EntryRef> kept_;
};

}  // namespace bridge::registry
