#include "bridge/registry.h"

#include <cstdio>
#include <cstdlib>

#include "bridge/registry_paths.h"
#include "bridge/registry_shared.h"
#include "bridge/registry_store.h"
#include "bridge/runtime.h"
#include "bridge/secrets.h"
#include "file_kinds/file_kinds.h"
#include "common/log.h"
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

// Store writes of this process take turns, and each copies the entries only
// once it is its turn: the file is always whole, and the last write holds
// every entry registered before it.
std::mutex& store_write_mutex() {
  static std::mutex mutex;
  return mutex;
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
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->documents.find(std::string(token));
  if (found == shared_->documents.end()) return std::unexpected(RegistryError::of(RegistryErrorCase::UnknownToken));
  found->second.last_used_unix_ms = now;
  return found->second;
}

RegistryResult<RegisteredDocument> DocumentRegistry::register_markdown_path_with_asset_root(
    const fs::path& path, const std::optional<fs::path>& asset_root) const {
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
  if (!paths::is_directory(*canonical_root)) return std::unexpected(RegistryError::of(WrongFileType));

  std::string token = derive_document_token(token_secret_, canonical->native());
  const json::u128 now = runtime::unix_time_ms_now();
  std::string display_name = paths::display_name_of(*canonical);
  std::string display_path = paths::display_path_of(*canonical, display_name);

  RegisteredDocument registered{now, token, display_name, display_path, *kind};
  {
    DocumentCapability capability{std::move(*canonical),
                                  std::move(*canonical_root),
                                  std::move(display_name),
                                  std::move(display_path),
                                  *kind,
                                  now};
    std::lock_guard lock(shared_->mutex);
    shared_->documents.insert_or_assign(std::move(token), std::move(capability));
  }
  persist();
  return registered;
}

DocumentRegistry DocumentRegistry::load_or_create(const fs::path& store_path) {
  auto loaded = registry_store::load_from(store_path);
  if (loaded && !loaded->token_secret.empty()) {
    DocumentRegistry registry(std::move(loaded->token_secret), store_path);
    auto& documents = registry.shared_->documents;
    documents.reserve(loaded->entries.size());
    for (auto& entry : loaded->entries) {
      fs::path path(std::move(entry.path));
      const DocumentKind kind = document_kind_of_path(path).value_or(entry.kind.value);
      documents.insert_or_assign(
          std::move(entry.token),
          DocumentCapability{std::move(path), fs::path(std::move(entry.asset_root)), std::move(entry.display_name),
                             std::move(entry.display_path), kind, entry.last_used_unix_ms});
    }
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
  std::lock_guard turn(store_write_mutex());
  registry_store::RegistryStoreFile file{1, token_secret_, {}};
  bool left_out = false;
  {
    std::lock_guard lock(shared_->mutex);
    file.entries.reserve(shared_->documents.size());
    for (const auto& [token, document] : shared_->documents) {
      // A path the store cannot hold stays in memory only; it must not keep
      // every other document out of the store for the rest of the session.
      if (!registry_store::storable_path(document.path.native()) ||
          !registry_store::storable_path(document.asset_root.native())) {
        left_out = true;
        continue;
      }
      file.entries.push_back(registry_store::StoredEntry{
          token, document.path.native(), document.asset_root.native(), registry_store::LenientKind{document.kind},
          document.display_name, document.display_path, document.last_used_unix_ms});
    }
  }
  if (auto written = registry_store::persist_to(file, *store_path_); !written) {
    common::write_log_line("[marl] bridge registry persist failed: " + written.error().to_string());
  } else if (left_out) {
    common::write_log_line("[marl] bridge registry persist failed: path contains invalid UTF-8 characters");
  }
}

}  // namespace bridge::registry
