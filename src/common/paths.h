// Paths compared by their components, the way the file system reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

enum class ComponentType { Root, CurDir, ParentDir, Normal };
struct Component {
  ComponentType type;
  std::string_view text;
  bool operator==(const Component&) const = default;
};

// The components of a path: repeated and trailing separators are ignored and
// "." counts only at the start of a relative path.
std::vector<Component> components(std::string_view path);

// The last component when it is a name; none for the root or "..".
std::optional<std::string> file_name_of(const std::filesystem::path& path);

// True when both have the same components: "/a//b/" and "/a/./b" name "/a/b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace common
