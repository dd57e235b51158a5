// The state that every copy of a DocumentRegistry shares.
#pragma once

#include <mutex>

#include "bridge/registry.h"
#include "bridge/registry_entry.h"

namespace bridge::registry {

struct DocumentRegistry::Shared {
  std::mutex mutex;
  DocumentMap documents;
};

}  // namespace bridge::registry
