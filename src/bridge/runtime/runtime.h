// Who owns a running bridge, and the clock of the bridge's time stamps.
//
// The owner is the desktop app, the background helper that the command line
// starts, or the desktop app in its compatibility mode for opening documents.
// The bridge writes the description into its discovery file and health
// answers; the command line and the local proxy read it back, so this is the
// one definition below both the bridge and the Agent Bridge integration.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.h"

namespace bridge::runtime {

enum class BridgeOwnerKind { App, BackgroundHelper, AppOpenCompatibility };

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
struct json::EnumTraits<bridge::runtime::BridgeOwnerKind> {
  using K = bridge::runtime::BridgeOwnerKind;
  static constexpr std::string_view name = "BridgeOwnerKind";
  static constexpr std::array<std::pair<K, std::string_view>, 3> names{
      {{K::App, "app"}, {K::BackgroundHelper, "backgroundHelper"}, {K::AppOpenCompatibility, "appOpenCompatibility"}}};
};

template <>
struct json::RecordTraits<bridge::runtime::BridgeRuntimeMetadata> {
  using M = bridge::runtime::BridgeRuntimeMetadata;
  static constexpr std::string_view name = "BridgeRuntimeMetadata";
  static constexpr auto fields =
      std::make_tuple(json::required("ownerKind", &M::owner_kind), json::required("ownerLabel", &M::owner_label),
                      json::required("buildVersion", &M::build_version));
};
