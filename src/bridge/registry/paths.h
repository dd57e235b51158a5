// File-system and path helpers of the registry. Paths are compared component
// by component, never as plain text prefixes, and a path with a NUL byte is
// refused before it reaches the system (which would cut it short).
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "json/record.h"
#include "common/paths.h"

namespace bridge::registry::paths {

enum class FileType { Regular, Directory, Symlink, Other };

FileType file_type_of(const struct stat& info);

// lstat: the final component is not followed.
std::expected<struct stat, common::IoError> lstat_path(const std::filesystem::path& path);
// stat: links are followed.
std::expected<struct stat, common::IoError> stat_path(const std::filesystem::path& path);
// Absolute, with every link, "." and ".." resolved; the file must exist.
std::expected<std::filesystem::path, common::IoError> canonicalize(const std::filesystem::path& path);

bool is_regular_file(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

using common::Component;
using common::ComponentType;
using common::components;
using common::same_path;

// True when `root`'s components are a prefix of `path`'s.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The path without its last component; none for the root or an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// `text` appended to `directory` as it stands, with one separator between.
std::filesystem::path join(const std::filesystem::path& directory, std::string_view text);


// The name shown for a document: its last component, or "Untitled.md".
std::string display_name_of(const std::filesystem::path& canonical);
// The short location shown for a document, with HOME (read now) as "~".
std::string display_path_of(const std::filesystem::path& canonical, const std::string& display_name);

// Whole milliseconds since the Unix epoch; earlier times give 0.
json::u128 mtime_ms(const struct stat& info);

}  // namespace bridge::registry::paths
