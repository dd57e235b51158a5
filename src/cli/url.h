// The url command: a local file in, one browser link out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_result.h"

namespace marl_bridge {

// The register request's body: keys in byte order, compact.
std::string register_body(const std::filesystem::path& path, const std::optional<std::filesystem::path>& asset_root,
                          const std::string& registration_secret);

// Checks the file, finds or starts a healthy bridge recorded in
// `discovery_file`, registers the file and chooses the printed link.
CommandResult url_for_path(const std::string& path, const std::optional<std::string>& asset_root,
                           const std::filesystem::path& app_data_dir, const std::filesystem::path& discovery_file);

}  // namespace marl_bridge
