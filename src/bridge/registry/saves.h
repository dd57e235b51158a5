// Saving a registered document: the check against lost updates, then the
// replacement through a temporary file beside it.
#pragma once

#include <string_view>

#include "bridge/registry/registry.h"
#include "bridge/registry/reads.h"

namespace bridge::registry {

// What a save leaves to answer, opened but not read: the file as written,
// or, when the save was refused as stale, the file as it is (the one whose
// hash and time differed).
struct SaveOutcome {
  bool stale = false;
  OpenedDocument file;
};

// Replaces the file when it still has the expected hash and modification
// time. Saves of one file take turns within the process. The check hashes
// the file a piece at a time, so that a large file is never held whole.
RegistryResult<SaveOutcome> save_document(const DocumentCapability& document, std::string_view content,
                                          std::string_view expected_hash, json::u128 expected_mtime);

}  // namespace bridge::registry
