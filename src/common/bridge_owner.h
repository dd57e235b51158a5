// Who owns a running bridge: the desktop app, the background helper that the
// command line starts, or the desktop app in its compatibility mode for
// opening documents. The bridge writes it into its discovery file and health
// answers; the command line and the local proxy read it back.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "json/record.h"

namespace common {

enum class BridgeOwnerKind { App, BackgroundHelper, AppOpenCompatibility };

}  // namespace common

template <>
struct json::EnumTraits<common::BridgeOwnerKind> {
  using K = common::BridgeOwnerKind;
  static constexpr std::string_view name = "BridgeOwnerKind";
  static constexpr std::array<std::pair<K, std::string_view>, 3> names{
      {{K::App, "app"}, {K::BackgroundHelper, "backgroundHelper"}, {K::AppOpenCompatibility, "appOpenCompatibility"}}};
};
