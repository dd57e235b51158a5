// Wikilinks, relative links and document images: every path is resolved
// against the linking document's own directory, and relative links and
// images must stay inside the document's asset root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "bridge/registry.h"
#include "bridge/registry_paths.h"
#include "common/text.h"
#include "file_kinds/file_kinds.h"

namespace bridge::registry {

namespace fs = std::filesystem;
using enum RegistryErrorCase;

namespace {

// Only the text is folded to ASCII lowercase, so the suffix must already be lowercase: "Note.MD"
// ends with ".md".
bool ends_with_folded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string tail(text.substr(text.size() - suffix.size()));
  common::ascii_lowercase(tail);
  return tail == suffix;
}

// Gives the whole text when there is no slash, and "" when the text ends with one.
std::string_view after_last_slash(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// A name counts as markdown only when the file kinds table has a row for it whose kind is
// "markdown".
bool is_markdown_name(const fs::path& path) {
  auto row = file_kinds::file_kind_of(path);
  return row && row->kind == "markdown";
}

// Bytes of the character at `at`: a well-formed UTF-8 sequence counts as one
// character, and so does each byte that does not start one.
std::size_t character_length(std::string_view text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  }
  // A lead byte whose sequence runs past the end or is malformed counts as one byte: in "\xC3A"
  // the first character is one byte long.
  if (length > 1 && (at + length > text.size() || !common::is_valid_utf8(text.substr(at, length)))) return 1;
  return length;
}

// The file name of a new note: safe characters only, never hidden, never
// empty, and never anything but a name inside the document's directory.
std::string new_note_name(std::string_view target) {
  // Only the last component survives: "../x/My Note" becomes "My Note".
  const std::string_view last = after_last_slash(common::trim_whitespace(target));
  std::string name;
  for (std::size_t at = 0; at < last.size();) {
    const std::size_t length = character_length(last, at);
    const char c = last[at];
    // A multi-byte character becomes a single '-', so "Café" gives "Caf-", and "a/b" never reaches
    // here as a slash.
    const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == ' ' || c == '-' || c == '.' || c == '_');
    name.push_back(keep ? c : '-');
    at += length;
  }
  // Strips every leading dot so the note is never hidden: "..notes" becomes "notes", and "..."
  // becomes empty and then "Untitled".
  const std::size_t first = name.find_first_not_of('.');
  name.erase(0, first == std::string::npos ? name.size() : first);
  name = std::string(common::trim_whitespace(name));
  if (name.empty()) name = "Untitled";
  // "Plan" becomes "Plan.md", while "Plan.md" is kept as it is.
  if (!is_markdown_name(fs::path(name))) name += ".md";
  return name;
}

// Entries or directories that cannot be read or have vanished are passed over during a search
// instead of failing it.
bool skippable(const common::IoError& error) {
  return error.kind == common::IoErrorKind::PermissionDenied || error.kind == common::IoErrorKind::NotFound;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Creates an empty note. Exclusive and without following a link: a note
// that appeared meanwhile is kept as it is, and a dangling link at the name
// never makes the bridge create a file wherever it points.
std::expected<void, common::IoError> create_empty_note(const fs::path& path) {
  // Permissions 0666 are narrowed by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(common::IoError::last_os());
  }
  if (::close(fd) != 0) return std::unexpected(common::IoError::last_os());
  return {};
}

// Case-insensitive: "JPG" gives image/jpeg; any extension but these four gives none.
std::optional<std::string_view> image_content_type(std::string extension) {
  common::ascii_lowercase(extension);
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

}  // namespace

// At most one suffix is removed and the rest lowercased: "  dir/My Note.MD " gives "my note".
std::string normalized_wikilink_name(std::string_view text) {
  std::string name(after_last_slash(common::trim_whitespace(text)));
  for (const std::string_view suffix :
       {std::string_view(".md"), std::string_view(".markdown"), std::string_view(".mdown")}) {
    if (ends_with_folded(name, suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  common::ascii_lowercase(name);
  return name;
}

RegistryResult<std::optional<fs::path>> find_wikilink_target_inner(const fs::path& directory,
                                                                   std::string_view normalized_name) {
  // A path containing NUL cannot be passed to opendir, so it is treated as holding no match.
  if (directory.native().find('\0') != std::string::npos) return std::optional<fs::path>{};
  std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
  if (!listing) {
    const common::IoError error = common::IoError::last_os();
    if (skippable(error)) return std::optional<fs::path>{};
    return std::unexpected(RegistryError::with_io(Io, error));
  }
  for (;;) {
    // errno is cleared first because readdir returns null both at the end of the listing and on
    // failure; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(RegistryError::with_io(Io, common::IoError::last_os()));
      return std::optional<fs::path>{};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const fs::path path = paths::join(directory, name);
    // lstat does not follow links, so a linked directory is never descended into and a linked file
    // never matches.
    auto info = paths::lstat_path(path);
    if (!info) {
      if (skippable(info.error())) continue;
      return std::unexpected(RegistryError::with_io(Io, std::move(info.error())));
    }
    switch (paths::file_type_of(*info)) {
      case paths::FileType::Directory: {
        // Depth-first in readdir order: the first match anywhere below stops the search, and so
        // does any error.
        auto found = find_wikilink_target_inner(path, normalized_name);
        if (!found || *found) return found;
        break;
      }
      case paths::FileType::Regular:
        // The entry must have a markdown kind and its normalized name must equal the wanted one,
        // e.g. "My Note.md" matches "my note".
        if (is_markdown_name(path) && normalized_wikilink_name(common::lossy_utf8(name)) == normalized_name) {
          return std::optional<fs::path>{path};
        }
        break;
      case paths::FileType::Symlink:
      case paths::FileType::Other:
        break;
    }
  }
}

RegistryResult<RegisteredDocument> DocumentRegistry::register_wikilink_target(std::string_view token,
                                                                              std::string_view target) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  auto directory = paths::parent_of(document->path);
  if (!directory) return std::unexpected(RegistryError::of(FileGone));

  std::optional<fs::path> found;
  const std::string wanted = normalized_wikilink_name(target);
  // An empty normalized name skips the search, so a new note named from the target, "Untitled.md"
  // at worst, is used.
  if (!wanted.empty()) {
    auto searched = find_wikilink_target_inner(*directory, wanted);
    if (!searched) return std::unexpected(std::move(searched.error()));
    found = std::move(*searched);
  }
  if (!found) {
    fs::path note = paths::join(*directory, new_note_name(target));
    // Anything already at the path, even when stat follows a link to it, is left alone and
    // registered as found.
    if (!paths::stat_path(note)) {
      if (auto created = create_empty_note(note); !created) {
        return std::unexpected(RegistryError::with_io(WriteFailed, std::move(created.error())));
      }
    }
    found = std::move(note);
  }
  // The found or created note is registered with no asset root of its own.
  return register_markdown_path_with_asset_root(*found, std::nullopt);
}

RegistryResult<RegisteredDocument> DocumentRegistry::register_relative_markdown_target(std::string_view token,
                                                                                       std::string_view link) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  const auto denied = [] { return std::unexpected(RegistryError::of(LinkDenied)); };

  const std::string_view text = common::trim_whitespace(link);
  if (text.empty() || text.find('\0') != std::string_view::npos) return denied();
  // On this system a root can only lead a path.
  if (text.front() == '/') return denied();
  auto directory = paths::parent_of(document->path);
  if (!directory) return denied();
  const fs::path joined = paths::join(*directory, text);
  // The file kind is checked on the joined text before the file system is touched.
  if (!file_kinds::is_bridge_document(joined)) return denied();

  // A missing target is reported as LinkTargetMissing; any other lstat failure, or a link or
  // non-regular file at the path, is denied.
  auto info = paths::lstat_path(joined);
  if (!info) {
    if (info.error().kind == common::IoErrorKind::NotFound) {
      return std::unexpected(RegistryError::of(LinkTargetMissing));
    }
    return denied();
  }
  if (paths::file_type_of(*info) != paths::FileType::Regular) return denied();
  // Canonicalizing resolves ".." and links inside the path, so "../other/x.md" that leaves the
  // asset root is caught by the lies_within check below.
  auto canonical = paths::canonicalize(joined);
  if (!canonical) {
    if (canonical.error().kind == common::IoErrorKind::NotFound) {
      return std::unexpected(RegistryError::of(LinkTargetMissing));
    }
    return denied();
  }
  if (!paths::lies_within(*canonical, document->asset_root) || !paths::is_regular_file(*canonical)) return denied();
  // The target inherits the linking document's asset root, so its own links stay confined to the
  // same tree.
  return register_markdown_path_with_asset_root(*canonical, document->asset_root);
}

RegistryResult<ResolvedAsset> DocumentRegistry::resolve_asset(std::string_view token,
                                                              std::string_view relative_path) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  const auto denied = [] { return std::unexpected(RegistryError::of(AssetDenied)); };

  const std::string_view text = common::trim_whitespace(relative_path);
  if (text.empty() || text.front() == '/') return denied();
  auto directory = paths::parent_of(document->path);
  if (!directory) return denied();
  const fs::path joined = paths::join(*directory, text);

  auto extension = file_kinds::extension_of(joined);
  // The content type is chosen before the file is looked at, so "x.svg" is UnsupportedAsset
  // whether or not it exists, and "photo.PNG" gives image/png.
  if (!extension || !common::is_valid_utf8(*extension)) return std::unexpected(RegistryError::of(UnsupportedAsset));
  const auto content_type = image_content_type(*extension);
  if (!content_type) return std::unexpected(RegistryError::of(UnsupportedAsset));

  auto info = paths::lstat_path(joined);
  if (!info) {
    if (info.error().kind == common::IoErrorKind::NotFound) return std::unexpected(RegistryError::of(AssetMissing));
    return denied();
  }
  if (paths::file_type_of(*info) != paths::FileType::Regular) return denied();
  auto canonical = paths::canonicalize(joined);
  if (!canonical) {
    if (canonical.error().kind == common::IoErrorKind::NotFound) {
      return std::unexpected(RegistryError::of(AssetMissing));
    }
    return denied();
  }
  if (!paths::lies_within(*canonical, document->asset_root)) return denied();
  // Unlike relative links, a canonical target inside the root that is not a regular file is
  // reported as AssetMissing, not denied.
  if (!paths::is_regular_file(*canonical)) return std::unexpected(RegistryError::of(AssetMissing));
  // The canonical path is returned, not the joined one.
  return ResolvedAsset{std::move(*canonical), std::string(*content_type)};
}

}  // namespace bridge::registry
