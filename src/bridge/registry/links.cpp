// Wikilinks, relative links and document images: every path is resolved
// against the linking document's own directory, and relative links and
// images must stay inside the document's asset root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "bridge/registry/registry.h"
#include "bridge/registry/open.h"
#include "bridge/registry/paths.h"
#include "bridge/registry/search.h"
#include "common/no_symlinks.h"
#include "common/text.h"
#include "file_kinds/file_kinds.h"

namespace bridge::registry {

namespace fs = std::filesystem;
using enum RegistryErrorCase;

namespace {

bool ends_with_folded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string tail(text.substr(text.size() - suffix.size()));
  common::ascii_lowercase(tail);
  return tail == suffix;
}

std::string_view after_last_slash(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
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
  if (length > 1 && (at + length > text.size() || !common::is_valid_utf8(text.substr(at, length)))) return 1;
  return length;
}

// The file name of a new note: safe characters only, never hidden, never
// empty, and never anything but a name inside the document's directory.
std::string new_note_name(std::string_view target) {
  const std::string_view last = after_last_slash(common::trim_whitespace(target));
  std::string name;
  for (std::size_t at = 0; at < last.size();) {
    const std::size_t length = character_length(last, at);
    const char c = last[at];
    const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == ' ' || c == '-' || c == '.' || c == '_');
    name.push_back(keep ? c : '-');
    at += length;
  }
  const std::size_t first = name.find_first_not_of('.');
  name.erase(0, first == std::string::npos ? name.size() : first);
  name = std::string(common::trim_whitespace(name));
  if (name.empty()) name = "Untitled";
  if (!is_markdown_name(fs::path(name))) name += ".md";
  return name;
}

// Creates an empty note in the document's opened directory. Exclusive and
// without following a link: a note that appeared meanwhile is kept as it is,
// and a dangling link at the name never makes the bridge create a file
// wherever it points.
std::expected<void, common::IoError> create_empty_note(int directory, const std::string& name) {
  const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(common::IoError::last_os());
  }
  if (::close(fd) != 0) return std::unexpected(common::IoError::last_os());
  return {};
}

// Where a relative link or an image leads: the joined path looked up without
// following its last component, then canonicalized, with the file system
// resolving links on the way and ".." after them, and kept only when the
// canonical path lies within the asset root.
enum class LeadFailure { Missing, Refused };

std::expected<fs::path, LeadFailure> canonical_within(const fs::path& joined, const fs::path& asset_root) {
  const auto failed = [](const common::IoError& error) {
    return std::unexpected(error.kind == common::IoErrorKind::NotFound ? LeadFailure::Missing : LeadFailure::Refused);
  };
  auto info = paths::lstat_path(joined);
  if (!info) return failed(info.error());
  // A link named by the text itself is refused, wherever it points.
  if (paths::file_type_of(*info) != paths::FileType::Regular) return std::unexpected(LeadFailure::Refused);
  auto canonical = paths::canonicalize(joined);
  if (!canonical) return failed(canonical.error());
  if (!paths::lies_within(*canonical, asset_root)) return std::unexpected(LeadFailure::Refused);
  return std::move(*canonical);
}

std::optional<std::string_view> image_content_type(std::string extension) {
  common::ascii_lowercase(extension);
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

}  // namespace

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

RegistryResult<RegisteredDocument> DocumentRegistry::register_wikilink_target(std::string_view token,
                                                                              std::string_view target) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  auto directory = paths::parent_of(document->path);
  if (!directory) return std::unexpected(RegistryError::of(FileGone));
  // The search and the new note stay in the directory as it is now; one
  // that became a link is not the document's any more.
  auto opened = common::open_no_symlinks(*directory, O_PATH | O_DIRECTORY);
  if (!opened) {
    const int code = opened.error().os_code;
    if (code == ELOOP) return std::unexpected(RegistryError::of(FileGone));
    // Nothing can be found there, and no note created.
    if (code == ENOENT || code == EACCES) return std::unexpected(RegistryError::with_io(WriteFailed, opened.error()));
    return std::unexpected(RegistryError::with_io(Io, std::move(opened.error())));
  }

  std::optional<fs::path> found;
  const std::string wanted = normalized_wikilink_name(target);
  if (!wanted.empty()) {
    auto searched = find_wikilink_target_at(opened->get(), *directory, wanted);
    if (!searched) return std::unexpected(std::move(searched.error()));
    found = std::move(*searched);
  }
  if (!found) {
    const std::string name = new_note_name(target);
    struct stat info {};
    if (::fstatat(opened->get(), name.c_str(), &info, 0) != 0) {
      if (auto created = create_empty_note(opened->get(), name); !created) {
        return std::unexpected(RegistryError::with_io(WriteFailed, std::move(created.error())));
      }
    }
    found = paths::join(*directory, name);
  }
  // The found path has no link in it; should a directory on it become one
  // before registration looks, the note is gone from where it was found.
  return register_path(*found, std::nullopt, FileGone);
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
  if (!file_kinds::is_bridge_document(joined)) return denied();

  auto target = canonical_within(joined, document->asset_root);
  if (!target) {
    if (target.error() == LeadFailure::Missing) return std::unexpected(RegistryError::of(LinkTargetMissing));
    return denied();
  }
  // The canonical path holds no link. Looked at again with no link allowed
  // anywhere on it, it must be a regular file: a directory swapped for a link
  // since the check leads nowhere else.
  auto place = files::open_parent(*target);
  if (!place) return denied();
  struct stat info {};
  if (::fstatat(place->directory.get(), place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return denied();
  }
  return register_path(*target, document->asset_root, LinkDenied);
}

RegistryResult<ResolvedAsset> DocumentRegistry::resolve_asset(std::string_view token,
                                                              std::string_view relative_path) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  const auto denied = [] { return std::unexpected(RegistryError::of(AssetDenied)); };
  const auto missing = [] { return std::unexpected(RegistryError::of(AssetMissing)); };

  const std::string_view text = common::trim_whitespace(relative_path);
  if (text.empty() || text.front() == '/') return denied();
  auto directory = paths::parent_of(document->path);
  if (!directory) return denied();
  const fs::path joined = paths::join(*directory, text);

  auto extension = file_kinds::extension_of(joined);
  if (!extension || !common::is_valid_utf8(*extension)) return std::unexpected(RegistryError::of(UnsupportedAsset));
  const auto content_type = image_content_type(*extension);
  if (!content_type) return std::unexpected(RegistryError::of(UnsupportedAsset));

  auto target = canonical_within(joined, document->asset_root);
  if (!target) return target.error() == LeadFailure::Missing ? missing() : denied();
  // The file served is the one at the canonical path, opened with no link
  // allowed anywhere on it: a directory swapped for a link since the check
  // makes the open fail rather than lead elsewhere.
  auto place = files::open_parent(*target);
  if (!place) return place.error().os_code == ENOENT ? missing() : denied();
  auto opened = files::open_regular_at(place->directory.get(), place->name);
  if (!opened) {
    switch (opened.error().failure) {
      case files::OpenFailure::LookupFailed:
        return denied();
      case files::OpenFailure::Missing:
      case files::OpenFailure::NotRegular:
      case files::OpenFailure::OpenFailed:
      case files::OpenFailure::InfoFailed:
        // Not a regular file (any more), or there but unreadable: the image
        // is unavailable.
        return missing();
    }
  }
  return ResolvedAsset{std::move(*target), std::string(*content_type), std::move(opened->fd)};
}

}  // namespace bridge::registry
