// The wikilink search below a document's directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "bridge/registry/registry.h"

namespace bridge::registry {

// True when the name's file kind is Markdown (.md, .markdown, .mdown, .mkd).
bool is_markdown_name(const std::filesystem::path& path);

// The search of find_wikilink_target_inner below the open directory
// `directory` (a path-only descriptor will do), whose path is
// `directory_path`: found paths are spelled below it.
RegistryResult<std::optional<std::filesystem::path>> find_wikilink_target_at(
    int directory, const std::filesystem::path& directory_path, std::string_view normalized_name);

}  // namespace bridge::registry
