// Fixed values shared by the whole program.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// The build version: the compatibility key between this command, its
// background helper and the desktop app's bridge.
inline constexpr std::string_view kBuildVersion = "0.2.0";

// The port links are made for: the bridge takes it back whenever it can, so
// that links handed out earlier keep working across restarts.
inline constexpr std::uint16_t kLinkPort = 9898;

// The host name of pretty links, under the reserved .localhost domain.
inline constexpr std::string_view kAliasHost = "marl.localhost";

// The desktop app's identifier, which also names its app-data directory, and
// the identifier of earlier builds, whose directory is the fallback.
inline constexpr std::string_view kAppIdentifier = "app.marl.desktop";
inline constexpr std::string_view kLegacyAppIdentifier = "app.marl.notes";

}  // namespace common
