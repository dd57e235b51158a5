/*
 * Implements the runtime helpers: the background helper's fixed owner description, its compact and
 * indented JSON forms, and the wall-clock time in milliseconds.
 */
#include "bridge/runtime/runtime.h"

#include <chrono>

#include "common/constants.h"

namespace bridge::runtime {

BridgeRuntimeMetadata background_helper_metadata() {
  return BridgeRuntimeMetadata{BridgeOwnerKind::BackgroundHelper, "Marl background bridge",
                               std::string(common::kBuildVersion)};
}

std::string to_compact_json(const BridgeRuntimeMetadata& metadata) { return json::to_compact(metadata); }

std::string to_indented_json(const BridgeRuntimeMetadata& metadata) { return json::to_pretty(metadata); }

json::u128 unix_time_ms_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The count is signed, and a negative value cast to the unsigned type would wrap to a huge
  // number.
  return millis > 0 ? static_cast<json::u128>(millis) : 0;
}

}  // namespace bridge::runtime
