// The state that every copy of a DocumentRegistry shares.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "bridge/registry/registry.h"
#include "bridge/registry/entry.h"
#include "common/files.h"

namespace bridge::registry {

struct DocumentRegistry::Shared {
  std::mutex mutex;
  DocumentMap documents;

  // What this registry last knew of its store file, looked at and changed
  // only in the store write turn: the file it read or wrote (another bridge's
  // write puts another file there), and the secret that file holds.
  std::optional<common::FileIdentity> store_seen;
  std::string store_secret;
};

}  // namespace bridge::registry
