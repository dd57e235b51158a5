/*
 * Reads and writes the registry's store file. load_from reads the text and parses it into a
 * RegistryStoreFile, turning parse errors into IoError kinds. Both writing paths first check that
 * every stored path is valid UTF-8 and then feed each entry, in order, to a StoreTextWriter:
 * to_file_text collects the text in memory, and persist_to passes it to write_store, which
 * replaces the file.
 */
#include "bridge/registry_store.h"

#include "bridge/registry_store_writer.h"
#include "common/files.h"
#include "common/text.h"

namespace bridge::registry_store {

namespace fs = std::filesystem;

// This accepts a bare string, or an object with exactly one member whose value is null, in which
// case the member's name is the kind, as in {"Name": null}. Any other shape or an unknown name
// gives Markdown rather than an error.
registry::DocumentKind lenient_kind(const json::Value& value) {
  const std::string* name = nullptr;
  if (value.kind == json::Kind::String) {
    name = &value.text;
  } else if (value.kind == json::Kind::Object && value.members.size() == 1 &&
             value.members[0].second.kind == json::Kind::Null) {
    name = &value.members[0].first;
  }
  if (name == nullptr) return registry::DocumentKind::Markdown;
  return json::enum_from_name<registry::DocumentKind>(*name).value_or(registry::DocumentKind::Markdown);
}

fs::path registry_store_path(const fs::path& app_data_dir) { return app_data_dir / kRegistryStoreFileName; }

// A read error is passed on unchanged. A parse error that ended early, as in a truncated file,
// becomes UnexpectedEof; any other becomes InvalidData, and the parser's message is kept.
std::expected<RegistryStoreFile, common::IoError> load_from(const fs::path& path) {
  auto text = common::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto store = json::from_text<RegistryStoreFile>(*text);
  if (!store) {
    const auto kind =
        store.error().ended_early() ? common::IoErrorKind::UnexpectedEof : common::IoErrorKind::InvalidData;
    return std::unexpected(common::IoError::custom(kind, std::move(store.error().message)));
  }
  return std::move(*store);
}

// An empty path is storable. The first byte at or above 0x80 switches to validating the whole path
// once.
bool storable_path(std::string_view path) {
  // Most paths are plain ASCII; only the others need the full check.
  for (const char c : path) {
    if (static_cast<unsigned char>(c) >= 0x80) return common::is_valid_utf8(path);
  }
  return true;
}

namespace {

// The writer would quietly repair a path that is not UTF-8, and the stored
// entry would then name another file: refuse the whole write instead, before
// anything on disk changes.
std::expected<void, common::IoError> check_storable(const RegistryStoreFile& store) {
  for (const StoredEntry& entry : store.entries) {
    if (!storable_path(entry.path) || !storable_path(entry.asset_root)) {
      return std::unexpected(
          common::IoError::custom(common::IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
  }
  return {};
}

void add_entries(const RegistryStoreFile& store, StoreTextWriter& writer) {
  for (const StoredEntry& e : store.entries) {
    writer.add(EntryText{e.token, e.path, e.asset_root, e.kind.value, e.display_name, e.display_path,
                         e.last_used_unix_ms});
  }
}

}  // namespace

// The sink appends every chunk and never reports failure, so an error here comes only from the
// storable check.
std::expected<std::string, common::IoError> to_file_text(const RegistryStoreFile& store) {
  if (auto checked = check_storable(store); !checked) return std::unexpected(std::move(checked.error()));
  std::string text;
  StoreTextWriter writer(store.version, store.token_secret, [&text](std::string_view chunk) {
    text += chunk;
    return std::expected<void, common::IoError>{};
  });
  add_entries(store, writer);
  if (auto finished = writer.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return text;
}

std::expected<void, common::IoError> persist_to(const RegistryStoreFile& store, const fs::path& path) {
  // The check runs before write_store, so an unstorable entry leaves the file on disk untouched.
  if (auto checked = check_storable(store); !checked) return checked;
  return write_store(path, store.version, store.token_secret,
                     [&store](StoreTextWriter& writer) { add_entries(store, writer); });
}

}  // namespace bridge::registry_store
