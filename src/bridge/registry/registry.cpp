#include "bridge/registry/registry.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bridge/registry/entry.h"
#include "bridge/registry/paths.h"
#include "bridge/registry/shared.h"
#include "bridge/registry/store.h"
#include "bridge/runtime/runtime.h"
#include "bridge/secrets/secrets.h"
#include "file_kinds/file_kinds.h"
#include "common/files.h"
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

// How many documents ahead a store write asks for the entries it will read.
constexpr std::size_t kPrefetchAhead = 8;

// How long start-up waits for its turn at the store's directory when it has
// a store to make. Bridges that start together then make one store with one
// secret; should another process keep the turn longer, the store is made by
// the persister once it can be.
constexpr std::chrono::milliseconds kStartupLockPatience{1000};

// Puts a stored entry in the map as the map holds it: the kind its path
// gives, else the stored one. Its path is taken from it. An entry too big to
// hold is left out, and said so.
void put_stored_entry(DocumentMap& documents, registry_store::StoredEntry& entry) {
  const fs::path path(std::move(entry.path));
  const DocumentKind kind = document_kind_of_path(path).value_or(entry.kind.value);
  auto made =
      DocumentEntry::make({entry.token, path.native(), entry.asset_root, entry.display_name, entry.display_path, kind});
  if (!made) {
    common::write_log_line("[marl] bridge registry store entry skipped: " + made.error().to_string());
    return;
  }
  documents.put(std::move(*made), entry.last_used_unix_ms);
}

// Fills the map from the store's entries in file order, so that a later entry
// under the same token replaces an earlier one. The entries go when it ends.
void add_stored_entries(DocumentMap& documents, std::vector<registry_store::StoredEntry> entries) {
  documents.reserve(entries.size());
  for (auto& entry : entries) put_stored_entry(documents, entry);
}

// Adds the stored entries under tokens the map does not hold yet; of two
// under one token, the later one, as at start-up.
void add_unknown_entries(DocumentMap& documents, std::vector<registry_store::StoredEntry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (documents.find(entry->token) == nullptr) put_stored_entry(documents, *entry);
  }
}

// Whether the store read gives a registry: one with a secret. A store
// without one starts over.
bool usable(const std::expected<registry_store::RegistryStoreFile, common::IoError>& loaded) {
  return loaded && !loaded->token_secret.empty();
}

void log_corrupt(const common::IoError& damage) {
  common::write_log_line("[marl] bridge registry store is corrupt, recreating: " + damage.to_string());
}

// Moves a damaged store aside, saying so, as the registry recreates it.
std::expected<void, common::IoError> keep_damaged(const fs::path& store_path, const common::IoError& damage) {
  auto kept = registry_store::keep_damaged_store(store_path);
  if (!kept) return std::unexpected(std::move(kept.error()));
  log_corrupt(damage);
  common::write_log_line("[marl] bridge registry store kept the damaged file as " + common::display(*kept));
  return {};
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

DocumentRegistry::Shared::Shared(std::string token_secret_in, std::optional<fs::path> store_path_in)
    : token_secret(std::move(token_secret_in)), store_path(std::move(store_path_in)) {
  if (store_path) persister = std::make_unique<Persister>([this] { return write_store(); });
}

DocumentRegistry::DocumentRegistry(std::string token_secret, std::optional<fs::path> store_path)
    : token_secret_(token_secret), shared_(std::make_shared<Shared>(std::move(token_secret), std::move(store_path))) {}

std::optional<fs::path> DocumentRegistry::store_path() const {
  if (!shared_->persister || shared_->persister->stopped()) return std::nullopt;
  return shared_->store_path;
}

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

bool DocumentRegistry::knows(std::string_view token) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->documents.find(token) != nullptr;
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

  auto entry = DocumentEntry::make(
      {token, canonical->native(), canonical_root->native(), display_name, display_path, *kind});
  if (!entry) return std::unexpected(RegistryError::with_io(RegistryErrorCase::Io, std::move(entry.error())));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->documents.put(std::move(*entry), now);
  }
  const std::uint64_t ticket = persist();
  return RegisteredDocument{now, std::move(token), std::move(display_name), std::move(display_path), *kind, ticket};
}

DocumentRegistry DocumentRegistry::load_or_create(const fs::path& store_path) {
  const auto from_store = [&store_path](registry_store::RegistryStoreFile loaded,
                                        std::optional<common::FileIdentity> seen) {
    DocumentRegistry registry(std::move(loaded.token_secret), store_path);
    registry.shared_->store_seen = seen;
    registry.shared_->store_secret = registry.token_secret_;
    // Reading the store took many times the memory of the map made from it.
    // Its parse tree is gone already: gathering up its fragments first lets the
    // map be carved from whole free blocks instead of being scattered over
    // its holes, where it would keep every page of them resident; then the
    // entries read go too, and all those pages are given back.
    common::release_free_memory();
    add_stored_entries(registry.shared_->documents, std::move(loaded.entries));
    common::release_free_memory();
    return registry;
  };
  // The store is only ever replaced whole, so a usable one is read without a
  // lock. What it was is looked at first: should it be replaced before it is
  // read, the next write only reads it once more.
  std::optional<common::FileIdentity> seen = common::identity_of(store_path);
  auto loaded = registry_store::load_from(store_path);
  if (usable(loaded)) return from_store(std::move(*loaded), seen);

  // Making the store anew takes the turn at its directory, and a second
  // look: of bridges that start together, the first makes the store and the
  // others take it as it is, so that all hand out tokens under one secret,
  // and a damaged store is moved aside only once.
  const common::WriteTurn turn(store_path.parent_path(), kStartupLockPatience);
  const bool had_turn = turn.state() != common::WriteTurn::State::TimedOut;
  if (had_turn) {
    seen = common::identity_of(store_path);
    loaded = registry_store::load_from(store_path);
    if (usable(loaded)) return from_store(std::move(*loaded), seen);
  }
  if (!loaded) {
    const common::IoError& error = loaded.error();
    switch (registry_store::read_failure_of(error)) {
      case registry_store::ReadFailure::Missing:
        break;
      case registry_store::ReadFailure::Damaged:
        // Without the turn the persister moves the damaged file aside, and
        // says so, before it writes the new store.
        if (!had_turn) break;
        if (auto kept = keep_damaged(store_path, error); !kept) {
          // Rather no store this session than one written over what it held.
          log_corrupt(error);
          common::write_log_line(
              "[marl] bridge registry store could not keep the damaged file, running without persistence this "
              "session: " +
              kept.error().to_string());
          return DocumentRegistry(new_token_secret(), std::nullopt);
        }
        break;
      case registry_store::ReadFailure::Unreadable:
        // Leave the file alone: it may be fine and only unreadable to us.
        common::write_log_line("[marl] bridge registry store unreadable, running without persistence this session: " +
                               error.to_string());
        return DocumentRegistry(new_token_secret(), std::nullopt);
    }
  }
  DocumentRegistry registry(new_token_secret(), store_path);
  const Persister::Outcome written =
      had_turn ? registry.shared_->write_store_holding(turn) : Persister::Outcome::Failed;
  if (written == Persister::Outcome::Failed) registry.persist();
  return registry;
}

std::uint64_t DocumentRegistry::persist() const {
  if (!shared_->persister) return 0;
  return shared_->persister->request();
}

bool DocumentRegistry::persisted(std::uint64_t ticket) const {
  return !shared_->persister || shared_->persister->done(ticket);
}

bool DocumentRegistry::wait_persisted(std::uint64_t ticket, std::chrono::milliseconds patience) const {
  return !shared_->persister || shared_->persister->wait(ticket, patience);
}

void DocumentRegistry::stop_persisting() const {
  if (shared_->persister) shared_->persister->close();
}

Persister::Outcome DocumentRegistry::Shared::write_store() {
  // Other bridges of this user may write the same store: two that started
  // at once, say, each with documents of its own. Their writes and this one
  // take turns, and this one takes in first what they wrote, so that no
  // write drops another's documents. Without its turn it does not write at
  // all: it would drop what the other is adding. Only this user's processes
  // can keep the turn; when it cannot be had at all, the write goes on.
  const common::WriteTurn turn(store_path->parent_path(), common::kWriteTurnPatience);
  if (turn.state() == common::WriteTurn::State::TimedOut) {
    log_failure("another process keeps the lock of the store");
    return Persister::Outcome::Failed;
  }
  return write_store_holding(turn);
}

std::expected<std::string, std::string> DocumentRegistry::Shared::take_in_entries_written_elsewhere() {
  auto stored = registry_store::load_if_changed(*store_path, store_seen);
  if (stored && !*stored) return store_secret;
  if (!stored) {
    const common::IoError& error = stored.error();
    switch (registry_store::read_failure_of(error)) {
      case registry_store::ReadFailure::Missing:
        return token_secret;
      case registry_store::ReadFailure::Damaged:
        // Whatever made it so, the file may hold links somebody wants back:
        // it is moved aside as at start-up, never written over; while it
        // cannot be, the write waits for the next try.
        if (auto kept = keep_damaged(*store_path, error); !kept) {
          return std::unexpected("the store is corrupt (" + error.to_string() +
                                 ") and could not be set aside: " + kept.error().to_string());
        }
        return token_secret;
      case registry_store::ReadFailure::Unreadable:
        // A link, a FIFO, a directory, a file too large, or one that cannot
        // be opened just now (no descriptor to spare, say): left alone, and
        // read again at the next try. The links handed out meanwhile reach
        // the store once it reads again.
        return std::unexpected(error.to_string());
    }
  }
  registry_store::RegistryStoreFile& file = (*stored)->file;
  // A store without a secret holds nothing to keep (as at start-up), and
  // gets this registry's secret.
  if (file.token_secret.empty()) return token_secret;
  {
    std::lock_guard lock(mutex);
    add_unknown_entries(documents, file.entries);
  }
  // The store keeps the secret it holds. Every link stays valid whatever the
  // secret, since each entry is stored under its token; with the store's own
  // secret, the tokens its documents had are the ones that a restarted
  // bridge gives them again, and bridges that write by turns never switch
  // it back and forth.
  return std::move(file.token_secret);
}

Persister::Outcome DocumentRegistry::Shared::write_store_holding(const common::WriteTurn& turn) {
  const std::expected<std::string, std::string> secret = take_in_entries_written_elsewhere();
  if (!secret) {
    log_failure(secret.error());
    return Persister::Outcome::Failed;
  }
  {
    std::lock_guard lock(mutex);
    documents.begin_store_write(write_items);
  }
  // The text is made and written with the map unlocked.
  bool left_out = false;
  auto written = registry_store::write_store(turn, *store_path, 1, *secret, [&](registry_store::StoreTextWriter& w) {
    for (std::size_t i = 0; i < write_items.size(); ++i) {
      const StoreItem& item = write_items[i];
      // The entries lie in memory in no order the table knows of: fetching
      // a few ahead keeps the writer from waiting for each in turn.
      if (i + kPrefetchAhead < write_items.size()) write_items[i + kPrefetchAhead].entry->prefetch();
      // A path the store cannot hold stays in memory only; it must not keep
      // every other document out of the store for the rest of the session.
      if (!item.entry->storable()) {
        left_out = true;
        continue;
      }
      w.add(item.entry->store_text(item.last_used_unix_ms));
    }
  });
  // In this turn the file in place is the one just written.
  store_seen = written ? common::identity_of(*store_path) : std::nullopt;
  store_secret = *secret;
  std::vector<EntryRef> replaced_meanwhile;
  {
    std::lock_guard lock(mutex);
    replaced_meanwhile = documents.end_store_write();
  }
  write_items.clear();
  if (!written) {
    log_failure(written.error().to_string());
    return Persister::Outcome::Failed;
  }
  logged_failure.clear();
  if (left_out) common::write_log_line("[marl] bridge registry persist failed: path contains invalid UTF-8 characters");
  return Persister::Outcome::Written;
}

void DocumentRegistry::Shared::log_failure(const std::string& reason) {
  if (reason == logged_failure) return;
  logged_failure = reason;
  common::write_log_line("[marl] bridge registry persist failed: " + reason);
}

}  // namespace bridge::registry
