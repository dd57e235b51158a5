/*
 * Turns stat results into file types, runs lstat, stat and realpath on paths, compares paths by
 * component, and builds the name and short location shown for a document. lstat_path, stat_path
 * and canonicalize each reject a path containing a NUL byte before making the system call.
 * is_regular_file and is_directory build on stat_path, so they follow links and give false on any
 * failure. display_path_of reads HOME again on every call.
 */
#include "bridge/registry/paths.h"

#include <cstdint>
#include <cstdlib>

#include "common/text.h"

namespace bridge::registry::paths {

namespace fs = std::filesystem;

namespace {

// c_str() would end the string at an embedded NUL, so the system would act on a shorter path than
// the one given.
std::optional<common::IoError> nul_error(const fs::path& path) {
  if (path.native().find('\0') == std::string::npos) return std::nullopt;
  return common::IoError::custom(common::IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

}  // namespace

FileType file_type_of(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return FileType::Regular;
  if (S_ISDIR(info.st_mode)) return FileType::Directory;
  if (S_ISLNK(info.st_mode)) return FileType::Symlink;
  return FileType::Other;
}

std::expected<struct stat, common::IoError> lstat_path(const fs::path& path) {
  if (auto bad = nul_error(path)) return std::unexpected(std::move(*bad));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(common::IoError::last_os());
  return info;
}

std::expected<struct stat, common::IoError> stat_path(const fs::path& path) {
  if (auto bad = nul_error(path)) return std::unexpected(std::move(*bad));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(common::IoError::last_os());
  return info;
}

std::expected<fs::path, common::IoError> canonicalize(const fs::path& path) {
  if (auto bad = nul_error(path)) return std::unexpected(std::move(*bad));
  // With a null buffer, realpath allocates the result with malloc, so it is freed once copied into
  // the path.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(common::IoError::last_os());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool is_regular_file(const fs::path& path) {
  auto info = stat_path(path);
  return info && S_ISREG(info->st_mode);
}

bool is_directory(const fs::path& path) {
  auto info = stat_path(path);
  return info && S_ISDIR(info->st_mode);
}

// Components are compared, not text, so "/a/bc" is not within "/a/b"; a path lies within itself.
bool lies_within(const fs::path& path, const fs::path& root) {
  const auto inner = components(path.native());
  const auto outer = components(root.native());
  if (outer.size() > inner.size()) return false;
  for (std::size_t k = 0; k < outer.size(); ++k) {
    if (!(inner[k] == outer[k])) return false;
  }
  return true;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  const std::string& text = path.native();
  const auto parts = components(text);
  if (parts.empty() || parts.back().type == ComponentType::Root) return std::nullopt;
  // Everything before the last component, as spelled.
  const std::size_t last_start = static_cast<std::size_t>(parts.back().text.data() - text.data());
  std::string parent = text.substr(0, last_start);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent == "/") return fs::path("/");
  return fs::path(parent);
}

fs::path join(const fs::path& directory, std::string_view text) {
  std::string joined = directory.native();
  // An empty directory gives `text` alone; one already ending in '/' gets no second separator.
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(text);
  return fs::path(std::move(joined));
}

std::string display_name_of(const fs::path& canonical) {
  auto name = common::file_name_of(canonical);
  return name ? common::lossy_utf8(*name) : std::string("Untitled.md");
}

std::string display_path_of(const fs::path& canonical, const std::string& display_name) {
  const auto parts = components(canonical.native());
  // HOME is read at every registration, so a changed HOME shows at once.
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    const auto home_parts = components(home);
    bool below = home_parts.size() <= parts.size();
    // With HOME "/home/u", "/home/u/docs/a.md" gives "~/docs/a.md"; non-Normal components after
    // HOME are skipped.
    for (std::size_t k = 0; below && k < home_parts.size(); ++k) below = parts[k] == home_parts[k];
    if (below) {
      std::string out = "~";
      for (std::size_t k = home_parts.size(); k < parts.size(); ++k) {
        if (parts[k].type != ComponentType::Normal) continue;
        out += "/";
        out += common::lossy_utf8(parts[k].text);
      }
      return out;
    }
  }
  std::vector<std::string_view> names;
  for (const Component& part : parts) {
    if (part.type == ComponentType::Normal) names.push_back(part.text);
  }
  // Outside HOME the last two names are shown, so "/srv/notes/a.md" gives "notes/a.md"; with no
  // names, display_name is used.
  if (names.size() >= 2) {
    return common::lossy_utf8(names[names.size() - 2]) + "/" + common::lossy_utf8(names.back());
  }
  if (names.size() == 1) return common::lossy_utf8(names[0]);
  return display_name;
}

json::u128 mtime_ms(const struct stat& info) {
  // Times before the epoch give 0; 5 s and 250,000,000 ns give 5250.
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<json::u128>(info.st_mtim.tv_sec) * 1000 + static_cast<json::u128>(info.st_mtim.tv_nsec / 1000000);
}

}  // namespace bridge::registry::paths
