// Who owns a running bridge, and the clock of the bridge's time stamps.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/bridge_owner.h"
#include "json/record.h"

namespace bridge::runtime {

using common::BridgeOwnerKind;

struct BridgeRuntimeMetadata {
  BridgeOwnerKind owner_kind = BridgeOwnerKind::App;
  std::string owner_label;
  std::string build_version;

  bool operator==(const BridgeRuntimeMetadata&) const = default;
};

// The owner description of this program when it runs as the background
// helper: BackgroundHelper, "Marl background bridge", the build version.
BridgeRuntimeMetadata background_helper_metadata();

// The compact form, for HTTP bodies: no space or newline anywhere.
std::string to_compact_json(const BridgeRuntimeMetadata& metadata);
// The indented form, as it stands on its own (inside the discovery file it is
// nested one level deeper by the record writer).
std::string to_indented_json(const BridgeRuntimeMetadata& metadata);

// Milliseconds since the Unix epoch; a clock set before 1970 gives 0.
json::u128 unix_time_ms_now();

}  // namespace bridge::runtime

template <>
struct json::RecordTraits<bridge::runtime::BridgeRuntimeMetadata> {
  using M = bridge::runtime::BridgeRuntimeMetadata;
  static constexpr std::string_view name = "BridgeRuntimeMetadata";
  static constexpr auto fields =
      std::make_tuple(json::required("ownerKind", &M::owner_kind), json::required("ownerLabel", &M::owner_label),
                      json::required("buildVersion", &M::build_version));
};
