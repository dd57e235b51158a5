// The document registry: the files the bridge serves, each reachable only
// through its document token.
//
// Every operation is synchronous and safe to call from any thread. The token
// map sits behind one mutex that is held only for map work; every file-system
// call runs outside it. Copies of a DocumentRegistry share the same map.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/registry/document_kind.h"
#include "common/io_error.h"
#include "common/unique_fd.h"
#include "json/record.h"

namespace bridge::registry {

// One registered document.
struct DocumentCapability {
  std::filesystem::path path;        // canonical path of the file
  std::filesystem::path asset_root;  // canonical directory that links and images must stay in
  std::string display_name;
  std::string display_path;
  DocumentKind kind = DocumentKind::Markdown;
  json::u128 last_used_unix_ms = 0;
};

// The answer of a registration.
struct RegisteredDocument {
  json::u128 created_at_unix_ms = 0;
  std::string token;
  std::string display_name;
  std::string display_path;
  DocumentKind kind = DocumentKind::Markdown;
  // The store write that holds it (see DocumentRegistry::persisted).
  std::uint64_t store_ticket = 0;
};

// A registered file's content as read: the answer of a read and of a save,
// and what a refused save carries.
struct DocumentSnapshot {
  json::u128 mtime = 0;  // milliseconds since the Unix epoch
  std::string display_name;
  std::string display_path;
  std::string content;  // valid UTF-8
  std::string hash;     // lowercase hexadecimal SHA-256 of the content
  DocumentKind kind = DocumentKind::Markdown;

  bool operator==(const DocumentSnapshot&) const = default;
};

enum class FileStatus { Ready, Deleted };

struct DocumentStatus {
  std::string display_name;
  std::string display_path;
  DocumentKind kind = DocumentKind::Markdown;
  FileStatus file_status = FileStatus::Ready;
  std::optional<std::string> hash;  // none when deleted
  std::optional<json::u128> mtime;  // none when deleted
};

// An image of a document, ready to be served: the file that was checked,
// already open, so that what is served is what was checked.
struct ResolvedAsset {
  std::filesystem::path path;  // canonical
  std::string content_type;
  common::UniqueFd file{};     // open for reading; none when there is nothing to serve
};

enum class RegistryErrorCase {
  NotAbsolute,
  UnsupportedKind,
  WrongFileType,
  Symlink,
  NotAFile,
  PathUnavailable,  // carries io
  UnknownToken,
  FileGone,
  ReadFailed,   // carries io
  WriteFailed,  // carries io
  Io,           // carries io
  StaleWrite,   // carries current
  LinkDenied,
  LinkTargetMissing,
  AssetDenied,
  UnsupportedAsset,
  AssetMissing,
};

// The error of every registry operation. It carries no message for people:
// the HTTP layer turns the case into a status and a fixed body.
struct RegistryError {
  RegistryErrorCase error_case = RegistryErrorCase::Io;
  std::optional<common::IoError> io;
  std::optional<DocumentSnapshot> current;

  static RegistryError of(RegistryErrorCase error_case) {
    return RegistryError{error_case, std::nullopt, std::nullopt};
  }
  static RegistryError with_io(RegistryErrorCase error_case, common::IoError error) {
    return RegistryError{error_case, std::move(error), std::nullopt};
  }
  static RegistryError stale(DocumentSnapshot current) {
    return RegistryError{RegistryErrorCase::StaleWrite, std::nullopt, std::move(current)};
  }
};

// "NotAbsolute", "UnknownToken", ...: for logs and test output.
std::string_view error_case_name(RegistryErrorCase error_case);

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

class DocumentRegistry {
 public:
  // A registry with the given document-token secret; without a store path it
  // keeps its documents in memory only.
  explicit DocumentRegistry(std::string token_secret, std::optional<std::filesystem::path> store_path = std::nullopt);

  // Builds the registry from its store at start-up, recreating a store that
  // is missing or corrupt; never fails (a broken random source is fatal).
  static DocumentRegistry load_or_create(const std::filesystem::path& store_path);

  // Asks for a write of every entry to the store, when there is one, and
  // returns at once: the write is made on a thread of its own, which waits
  // for the store's lock only a bounded time and tries again after a
  // failure (logged) until a write succeeds. Every registration asks for
  // one. Gives the ask's ticket.
  std::uint64_t persist() const;
  // Whether the store holds everything registered before the ticket's ask,
  // or there is no store to write (none at all, or given up on).
  bool persisted(std::uint64_t ticket) const;
  // The same, waiting for it at most `patience`.
  bool wait_persisted(std::uint64_t ticket, std::chrono::milliseconds patience) const;
  // Stops writing the store for good, in every copy of this registry: what
  // is not written yet gets one more write at once (a write in progress ends
  // first), and nothing is written after this returns. For the owner of a
  // bridge that goes away while requests still being answered hold copies.
  void stop_persisting() const;

  // Registers a file of any bridge kind (not only Markdown) under its token.
  RegistryResult<RegisteredDocument> register_markdown_path_with_asset_root(
      const std::filesystem::path& path, const std::optional<std::filesystem::path>& asset_root) const;

  // The entry behind a token, with its last-used time refreshed (in memory).
  RegistryResult<DocumentCapability> get(std::string_view token) const;
  // Whether a document has this token; touches nothing.
  bool knows(std::string_view token) const;

  RegistryResult<DocumentSnapshot> read_document(std::string_view token) const;
  // Replaces the file when it still has the expected hash and modification
  // time; otherwise StaleWrite with the file as it is now.
  RegistryResult<DocumentSnapshot> write_document(std::string_view token, std::string_view content,
                                                  std::string_view expected_hash, json::u128 expected_mtime) const;
  RegistryResult<DocumentStatus> status(std::string_view token) const;

  // Finds (or creates, empty) the note a wikilink names and registers it.
  RegistryResult<RegisteredDocument> register_wikilink_target(std::string_view token, std::string_view target) const;
  // Registers the target of a relative link, which must stay inside the
  // linking document's asset root.
  RegistryResult<RegisteredDocument> register_relative_markdown_target(std::string_view token,
                                                                       std::string_view link) const;
  // Checks an image path of a document against its asset root.
  RegistryResult<ResolvedAsset> resolve_asset(std::string_view token, std::string_view relative_path) const;

  const std::string& token_secret() const { return token_secret_; }
  // None when the documents are kept in memory only: there was no store,
  // or start-up could not read it.
  std::optional<std::filesystem::path> store_path() const;
  std::size_t size() const;

 private:
  struct Shared;

  // Registration. With `refusal`, `path` is a link target that its link's
  // checks found canonical and link-free, and the asset root (given, or the
  // path's folder) is canonical too: should registration resolve either
  // anywhere else by now (a directory on the way became a link meanwhile),
  // nothing is registered and the answer is `refusal`.
  RegistryResult<RegisteredDocument> register_path(const std::filesystem::path& path,
                                                   const std::optional<std::filesystem::path>& asset_root,
                                                   std::optional<RegistryErrorCase> refusal) const;

  std::string token_secret_;
  std::shared_ptr<Shared> shared_;
};

// The snapshot read shared by read, save and status. The file is opened
// without following a link in any component of its path: a link anywhere
// there means the registered file is gone.
RegistryResult<DocumentSnapshot> read_snapshot(const DocumentCapability& document);

// The comparison form of a wikilink target or a note's file name.
std::string normalized_wikilink_name(std::string_view text);

// Depth-first search below `directory` for a Markdown file whose normalised
// name is `normalized_name`; symbolic links are never followed, not even on
// the way to `directory`, and the search holds a few descriptors however
// deep the tree.
RegistryResult<std::optional<std::filesystem::path>> find_wikilink_target_inner(const std::filesystem::path& directory,
                                                                                std::string_view normalized_name);

}  // namespace bridge::registry

template <>
struct json::EnumTraits<bridge::registry::FileStatus> {
  using S = bridge::registry::FileStatus;
  static constexpr std::string_view name = "FileStatus";
  static constexpr std::array<std::pair<S, std::string_view>, 2> names{{{S::Ready, "ready"}, {S::Deleted, "deleted"}}};
};

template <>
struct json::RecordTraits<bridge::registry::DocumentStatus> {
  using S = bridge::registry::DocumentStatus;
  static constexpr std::string_view name = "DocumentStatus";
  static constexpr auto fields =
      std::make_tuple(json::required("displayName", &S::display_name), json::required("displayPath", &S::display_path),
                      json::required("kind", &S::kind), json::required("fileStatus", &S::file_status),
                      json::required("hash", &S::hash), json::required("mtime", &S::mtime));
};
