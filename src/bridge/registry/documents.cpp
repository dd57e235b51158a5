// Reading, saving and the status of registered documents, each whole: the
// registry's own operations, made of the same composition (document_reads.h)
// that the HTTP layer runs a step at a time.
#include "bridge/registry/document_reads.h"
#include "bridge/registry/registry.h"
#include "bridge/registry/reads.h"
#include "bridge/registry/saves.h"

namespace bridge::registry {

using enum RegistryErrorCase;

// Opens the document with Hashing::UnlessRemembered and reads it to the end, content held whole
// however large; an error from opening is handed back unchanged.
RegistryResult<DocumentSnapshot> read_snapshot(const DocumentCapability& document) {
  auto opened = open_document(document, Hashing::UnlessRemembered);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_to_end(std::move(*opened));
}

RegistryResult<DocumentSnapshot> DocumentRegistry::read_document(std::string_view token) const {
  // get marks the token as used just now, so each read also refreshes the entry's last-used time
  // that the store keeps.
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_snapshot(*document);
}

// Saves only through a registered token; the answer is the file as read back after the save, not
// the content that was sent.
RegistryResult<DocumentSnapshot> DocumentRegistry::write_document(std::string_view token, std::string_view content,
                                                                  std::string_view expected_hash,
                                                                  json::u128 expected_mtime) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  auto saved = save_document(*document, content, expected_hash, expected_mtime);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Read back before the stale check, so that a stale save's error carries what the file now
  // holds.
  auto snapshot = read_to_end(std::move(saved->file));
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (saved->stale) return std::unexpected(RegistryError::stale(std::move(*snapshot)));
  return snapshot;
}

RegistryResult<DocumentStatus> DocumentRegistry::status(std::string_view token) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  auto opened = open_document(*document, Hashing::UnlessRemembered);
  if (!opened) {
    // A file gone since it was registered is answered with a deleted status rather than an error;
    // every other failure to open is returned.
    if (opened.error().error_case == FileGone) return deleted_status(*document);
    return std::unexpected(std::move(opened.error()));
  }
  return status_of(std::move(*opened));
}

}  // namespace bridge::registry
