// The state that every copy of a DocumentRegistry shares.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "bridge/registry.h"

namespace bridge::registry {

struct DocumentRegistry::Shared {
  std::mutex mutex;
  std::unordered_map<std::string, DocumentCapability> documents;
};

}  // namespace bridge::registry
