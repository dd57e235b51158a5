/*
 * Splits path strings into typed components the way the file system reads them, then compares and
 * names paths by those components; both same_path and file_name_of work on the native string
 * through components.
 */
#include "common/paths.h"

namespace common {

namespace fs = std::filesystem;

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentType::Root, path.substr(0, 1)});
    i = 1;
  }
  // Only a relative path starts with first true, so "./a//b/" gives CurDir, a, b while "/./a"
  // gives Root, a.
  bool first = out.empty();
  // The loop stops only at the break below, so a trailing slash yields one final empty part, which
  // is skipped.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(i, slash - i);
    if (!part.empty()) {
      if (part == ".") {
        if (first) out.push_back({ComponentType::CurDir, part});
      } else if (part == "..") {
        out.push_back({ComponentType::ParentDir, part});
      } else {
        out.push_back({ComponentType::Normal, part});
      }
    }
    // Only the very first part of a relative path may be ".".
    first = false;
    if (slash == path.size()) break;
    i = slash + 1;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Equal strings match without splitting either path.
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

std::optional<std::string> file_name_of(const fs::path& path) {
  const auto parts = components(path.native());
  // "/" and "a/.." give none.
  if (parts.empty() || parts.back().type != ComponentType::Normal) return std::nullopt;
  return std::string(parts.back().text);
}

}  // namespace common
