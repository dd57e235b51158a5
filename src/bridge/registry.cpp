#include "bridge/registry.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bridge/registry_entry.h"
#include "bridge/registry_paths.h"
#include "bridge/registry_shared.h"
#include "bridge/registry_store.h"
#include "bridge/runtime.h"
#include "bridge/secrets.h"
#include "file_kinds/file_kinds.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/text.h"

namespace bridge::registry {

namespace fs = std::filesystem;

namespace {

std::string new_token_secret() {
  auto secret = random_secret();
  if (!secret) {
    common::write_log_line("secure RNG for the document-token secret: " + common::IoError::from_os(secret.error()).to_string());
    std::abort();
  }
  return std::move(*secret);
}

// Store writes of this process take turns, and each takes the entries only
// once it is its turn: the file is always whole, and the last write holds
// every entry registered before it. The list of entries being written is
// kept from one turn to the next, so that a write need not ask for (and
// fault in) a block of memory the size of the registry every time.
struct StoreWriteTurn {
  std::mutex mutex;
  std::vector<StoreItem> documents;
};

// How many documents ahead a store write asks for the entries it will read.
constexpr std::size_t kPrefetchAhead = 8;

StoreWriteTurn& store_write_turn() {
  static StoreWriteTurn turn;
  return turn;
}

// Fills the map from the store's entries in file order, so that a later entry
// under the same token replaces an earlier one. The entries go when it ends.
void add_stored_entries(DocumentMap& documents, std::vector<registry_store::StoredEntry> entries) {
  documents.reserve(entries.size());
  for (auto& entry : entries) {
    const fs::path path(std::move(entry.path));
    const DocumentKind kind = document_kind_of_path(path).value_or(entry.kind.value);
    EntryRef made = DocumentEntry::make(
        {entry.token, path.native(), entry.asset_root, entry.display_name, entry.display_path, kind});
    documents.put(std::move(made), entry.last_used_unix_ms);
  }
}

RegistryError unavailable(common::IoError error) {
  return RegistryError::with_io(RegistryErrorCase::PathUnavailable, std::move(error));
}

}  // namespace

std::string_view error_case_name(RegistryErrorCase error_case) {
  static constexpr std::string_view names[] = {
      "NotAbsolute",  "UnsupportedKind",   "WrongFileType", "Symlink",          "NotAFile",    "PathUnavailable",
      "UnknownToken", "FileGone",          "ReadFailed",    "WriteFailed",      "Io",          "StaleWrite",
      "LinkDenied",   "LinkTargetMissing", "AssetDenied",   "UnsupportedAsset", "AssetMissing"};
  return names[static_cast<std::size_t>(error_case)];
}

DocumentRegistry::DocumentRegistry(std::string token_secret, std::optional<fs::path> store_path)
    : token_secret_(std::move(token_secret)), store_path_(std::move(store_path)), shared_(std::make_shared<Shared>()) {}

std::size_t DocumentRegistry::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->documents.size();
}

RegistryResult<DocumentCapability> DocumentRegistry::get(std::string_view token) const {
  const json::u128 now = runtime::unix_time_ms_now();
  EntryRef entry;
  {
    std::lock_guard lock(shared_->mutex);
    Slot* slot = shared_->documents.find(token);
    if (slot == nullptr) return std::unexpected(RegistryError::of(RegistryErrorCase::UnknownToken));
    slot->last_used_unix_ms = now;
    entry = slot->entry;
  }
  // The entry never changes, so the copy is made outside the lock.
  return entry->capability(now);
}

RegistryResult<RegisteredDocument> DocumentRegistry::register_markdown_path_with_asset_root(
    const fs::path& path, const std::optional<fs::path>& asset_root) const {
  return register_path(path, asset_root, std::nullopt);
}

RegistryResult<RegisteredDocument> DocumentRegistry::register_path(const fs::path& path,
                                                                   const std::optional<fs::path>& asset_root,
                                                                   std::optional<RegistryErrorCase> refusal) const {
  using enum RegistryErrorCase;
  if (path.native().empty() || path.native()[0] != '/') return std::unexpected(RegistryError::of(NotAbsolute));
  if (!file_kinds::is_bridge_document(path)) return std::unexpected(RegistryError::of(UnsupportedKind));

  auto info = paths::lstat_path(path);
  if (!info) return std::unexpected(unavailable(std::move(info.error())));
  switch (paths::file_type_of(*info)) {
    case paths::FileType::Symlink:
      return std::unexpected(RegistryError::of(Symlink));
    case paths::FileType::Directory:
      return std::unexpected(RegistryError::of(WrongFileType));
    case paths::FileType::Other:
      return std::unexpected(RegistryError::of(NotAFile));
    case paths::FileType::Regular:
      break;
  }
  auto canonical = paths::canonicalize(path);
  if (!canonical) return std::unexpected(unavailable(std::move(canonical.error())));
  // Checked before anything is inserted: a refused link must leave no entry.
  if (refusal && !paths::same_path(*canonical, path)) return std::unexpected(RegistryError::of(*refusal));
  if (!paths::is_regular_file(*canonical)) return std::unexpected(RegistryError::of(NotAFile));
  const auto kind = document_kind_of_path(*canonical);
  if (!kind) return std::unexpected(RegistryError::of(UnsupportedKind));

  fs::path root;
  if (asset_root) {
    root = *asset_root;
  } else if (auto parent = paths::parent_of(*canonical)) {
    root = std::move(*parent);
  } else {
    return std::unexpected(RegistryError::of(FileGone));
  }
  auto root_info = paths::lstat_path(root);
  if (!root_info) return std::unexpected(unavailable(std::move(root_info.error())));
  const auto root_type = paths::file_type_of(*root_info);
  if (root_type == paths::FileType::Symlink) return std::unexpected(RegistryError::of(Symlink));
  if (root_type != paths::FileType::Directory) return std::unexpected(RegistryError::of(WrongFileType));
  auto canonical_root = paths::canonicalize(root);
  if (!canonical_root) return std::unexpected(unavailable(std::move(canonical_root.error())));
  // The asset root bounds the target's own links and images: it too must be
  // where the link's checks saw it.
  if (refusal && !paths::same_path(*canonical_root, root)) return std::unexpected(RegistryError::of(*refusal));
  if (!paths::is_directory(*canonical_root)) return std::unexpected(RegistryError::of(WrongFileType));

  std::string token = derive_document_token(token_secret_, canonical->native());
  const json::u128 now = runtime::unix_time_ms_now();
  std::string display_name = paths::display_name_of(*canonical);
  std::string display_path = paths::display_path_of(*canonical, display_name);

  EntryRef entry = DocumentEntry::make(
      {token, canonical->native(), canonical_root->native(), display_name, display_path, *kind});
  {
    std::lock_guard lock(shared_->mutex);
    shared_->documents.put(std::move(entry), now);
  }
  persist();
  return RegisteredDocument{now, std::move(token), std::move(display_name), std::move(display_path), *kind};
}

DocumentRegistry DocumentRegistry::load_or_create(const fs::path& store_path) {
  auto loaded = registry_store::load_from(store_path);
  if (loaded && !loaded->token_secret.empty()) {
    DocumentRegistry registry(std::move(loaded->token_secret), store_path);
    // Reading the store took many times the memory of the map made from it.
    // Its parse tree is gone already: gathering up its fragments first lets the
    // map be carved from whole free blocks instead of being scattered over
    // its holes, where it would keep every page of them resident; then the
    // entries read go too, and all those pages are given back.
    common::release_free_memory();
    add_stored_entries(registry.shared_->documents, std::move(loaded->entries));
    common::release_free_memory();
    return registry;
  }
  if (!loaded) {
    const common::IoError& error = loaded.error();
    switch (error.kind) {
      case common::IoErrorKind::NotFound:
        break;
      case common::IoErrorKind::InvalidData:
      case common::IoErrorKind::UnexpectedEof: {
        common::write_log_line("[marl] bridge registry store is corrupt, recreating: " + error.to_string());
        // The damaged file still holds every earlier link: keep it for the
        // user to recover, and never write over it.
        auto kept = registry_store::keep_damaged_store(store_path);
        if (!kept) {
          common::write_log_line(
              "[marl] bridge registry store could not keep the damaged file, running without persistence this "
              "session: " +
              kept.error().to_string());
          return DocumentRegistry(new_token_secret(), std::nullopt);
        }
        common::write_log_line("[marl] bridge registry store kept the damaged file as " + common::display(*kept));
        break;
      }
      default:
        // Leave the file alone: it may be fine and only unreadable to us.
        common::write_log_line("[marl] bridge registry store unreadable, running without persistence this session: " +
                 error.to_string());
        return DocumentRegistry(new_token_secret(), std::nullopt);
    }
  }
  DocumentRegistry registry(new_token_secret(), store_path);
  registry.persist();
  return registry;
}

void DocumentRegistry::persist() const {
  if (!store_path_) return;
  StoreWriteTurn& turn = store_write_turn();
  std::lock_guard hold(turn.mutex);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->documents.begin_store_write(turn.documents);
  }
  // The text is made and written with the map unlocked.
  bool left_out = false;
  auto written = registry_store::write_store(*store_path_, 1, token_secret_, [&](registry_store::StoreTextWriter& w) {
    const std::vector<StoreItem>& documents = turn.documents;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const StoreItem& item = documents[i];
      // The entries lie in memory in no order the table knows of: fetching
      // a few ahead keeps the writer from waiting for each in turn.
      if (i + kPrefetchAhead < documents.size()) documents[i + kPrefetchAhead].entry->prefetch();
      // A path the store cannot hold stays in memory only; it must not keep
      // every other document out of the store for the rest of the session.
      if (!item.entry->storable()) {
        left_out = true;
        continue;
      }
      w.add(item.entry->store_text(item.last_used_unix_ms));
    }
  });
  std::vector<EntryRef> replaced_meanwhile;
  {
    std::lock_guard lock(shared_->mutex);
    replaced_meanwhile = shared_->documents.end_store_write();
  }
  turn.documents.clear();
  if (!written) {
    common::write_log_line("[marl] bridge registry persist failed: " + written.error().to_string());
  } else if (left_out) {
    common::write_log_line("[marl] bridge registry persist failed: path contains invalid UTF-8 characters");
  }
}

}  // namespace bridge::registry
