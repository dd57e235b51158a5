/*
 * Wraps POSIX lstat, stat and realpath for the registry: a path containing a NUL byte becomes an
 * InvalidInput error before any system call, and any other failure becomes the last OS error. The
 * components function splits a path's text into root, ".", ".." and normal parts without touching
 * the disk. same_path, lies_within, parent_of, file_name_of and display_path_of all compare or
 * rebuild paths from those parts. The remaining helpers trim Unicode white space, build display
 * names and paths for a canonical file, and turn a modification time into milliseconds.
 */
#include "bridge/registry_paths.h"

#include <cstdint>
#include <cstdlib>

#include "common/text.h"

namespace bridge::registry::paths {

namespace fs = std::filesystem;

namespace {

// The C calls read the path only up to its first NUL, so such a path would name some other file;
// it is rejected before any call is made.
std::optional<common::IoError> nul_error(const fs::path& path) {
  if (path.native().find('\0') == std::string::npos) return std::nullopt;
  return common::IoError::custom(common::IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

}  // namespace

// Symlink can be seen only in an lstat result, because stat follows the link.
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
  // With a null buffer, realpath allocates the result itself, so it is copied into the path and
  // then released with free. It resolves links, "." and "..", and fails if any part of the path
  // does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(common::IoError::last_os());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// This follows links, so a link to a regular file counts. Any stat failure, such as a missing file
// or a dangling link, reads as false.
bool is_regular_file(const fs::path& path) {
  auto info = stat_path(path);
  return info && S_ISREG(info->st_mode);
}

bool is_directory(const fs::path& path) {
  auto info = stat_path(path);
  return info && S_ISDIR(info->st_mode);
}

// Each view points into the argument, so the text must outlive the result. Example:
// "/a//./b/../c/" gives Root, a, b, "..", c. Empty parts from repeated or trailing slashes are
// dropped, and ".." is kept without being resolved.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentType::Root, path.substr(0, 1)});
    i = 1;
  }
  bool first = out.empty();
  // The condition lets the text after the last slash be read as a part; the break at the end of
  // the body stops the loop.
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

// Only text is compared, so "a//b/" equals "a/b", but "a/../b" does not equal "b", and links are
// not followed.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

// This matches whole components as a prefix: "/a/b" and "/a" itself lie within "/a", while "/ab"
// does not. Because ".." is not resolved, "/a/../x" also counts as within "/a".
bool lies_within(const fs::path& path, const fs::path& root) {
  const auto inner = components(path.native());
  const auto outer = components(root.native());
  if (outer.size() > inner.size()) return false;
  for (std::size_t k = 0; k < outer.size(); ++k) {
    if (!(inner[k] == outer[k])) return false;
  }
  return true;
}

// This returns nothing for an empty path or for "/" alone. Example: "/a/b/" is cut before "b" to
// "/a/", and the trailing slash is stripped to give "/a". The path "a" gives an empty path, and
// "//a" gives "/".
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

// There is no name when the path ends in a root, "." or "..". For example, "/a/b/" gives "b" and
// "/a/.." gives nothing.
std::optional<std::string> file_name_of(const fs::path& path) {
  const auto parts = components(path.native());
  if (parts.empty() || parts.back().type != ComponentType::Normal) return std::nullopt;
  return std::string(parts.back().text);
}

// Text is appended as written: one slash is added unless the directory is empty or already ends in
// one, and a leading slash in the text is not treated as a new root.
fs::path join(const fs::path& directory, std::string_view text) {
  std::string joined = directory.native();
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(text);
  return fs::path(std::move(joined));
}

namespace {

// This is a fixed set of code points that count as white space, ASCII as well as non-ASCII.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence of `length` bytes at `at`.
std::uint32_t decode(std::string_view s, std::size_t at, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + k])); };
  // The bytes are not checked here; the callers validate them first. Example: C3 A9 gives ((0x03)
  // << 6) | 0x29 = 0xE9.
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// This returns 0 for a continuation byte or a byte that cannot start a sequence; the callers stop
// trimming on 0.
std::size_t lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

// The result views into the argument.
std::string_view trim_whitespace(std::string_view text) {
  // White space is matched only on well-formed sequences; anything else
  // ends the trim.
  while (!text.empty()) {
    const std::size_t length = lead_length(static_cast<unsigned char>(text[0]));
    if (length == 0 || length > text.size() || !common::is_valid_utf8(text.substr(0, length)) ||
        !is_white_space(decode(text, 0, length))) {
      break;
    }
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = text.size() - start;
    // A tail of stray continuation bytes or a cut-off sequence fails this length check. Example: a
    // trailing C2 A0 gives start at C2 and length 2, which matches, and 0xA0 counts as white
    // space, so it is removed.
    if (lead_length(static_cast<unsigned char>(text[start])) != length || !common::is_valid_utf8(text.substr(start)) ||
        !is_white_space(decode(text, start, length))) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

// This falls back to "Untitled.md" when the path ends in a root, "." or "..".
std::string display_name_of(const fs::path& canonical) {
  auto name = file_name_of(canonical);
  return name ? common::lossy_utf8(*name) : std::string("Untitled.md");
}

// With HOME "/home/u", "/home/u/notes/a.md" gives "~/notes/a.md", and HOME itself gives "~";
// "/home/user" is not below it. Otherwise the result is the last two normal names, then one name,
// then display_name.
std::string display_path_of(const fs::path& canonical, const std::string& display_name) {
  const auto parts = components(canonical.native());
  // HOME is read at every registration, so a changed HOME shows at once.
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    const auto home_parts = components(home);
    bool below = home_parts.size() <= parts.size();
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
  // Example: "/srv/docs/a.md" gives "docs/a.md".
  if (names.size() >= 2) {
    return common::lossy_utf8(names[names.size() - 2]) + "/" + common::lossy_utf8(names.back());
  }
  if (names.size() == 1) return common::lossy_utf8(names[0]);
  return display_name;
}

// Whole seconds times 1000, plus truncated milliseconds: 2 s and 999999999 ns give 2999. Times
// before the epoch give 0.
json::u128 mtime_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<json::u128>(info.st_mtim.tv_sec) * 1000 + static_cast<json::u128>(info.st_mtim.tv_nsec / 1000000);
}

}  // namespace bridge::registry::paths
