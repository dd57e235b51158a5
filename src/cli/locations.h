// Where the program finds its shared places: the app-data directory that it
// shares with the desktop app, and the browser app's files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/runtime/runtime.h"

namespace marl_bridge {

inline constexpr std::string_view kNoAppDataDir = "Could not locate Marl app data directory";

// HOME/Library/Application Support/<identifier>; none without HOME.
std::optional<std::filesystem::path> default_app_data_dir_for_identifier(std::string_view identifier);

// The app-data directory: the current identifier's when it exists, else the
// legacy one when that exists, else the current one. None without HOME.
std::optional<std::filesystem::path> default_app_data_dir();

// The first directory holding the browser app (a regular index.html):
// MARL_BRIDGE_ASSET_DIR alone when set, else beside the executable, in an app
// bundle's resources, or dist in the current directory.
std::expected<std::filesystem::path, std::string> default_asset_dir();

// Whether the program may use `app_data_dir` (see common/own_places.h): the
// directory and those above it, and the settings file in it. The error is a
// finished sentence that names the directory, what is wrong and the fix.
std::expected<void, std::string> check_app_data_dir(const std::filesystem::path& app_data_dir);

// The owner description of the background helper.
bridge::runtime::BridgeRuntimeMetadata helper_metadata();

}  // namespace marl_bridge
