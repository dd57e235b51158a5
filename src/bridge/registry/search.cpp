// The wikilink search: depth first, in listing order, never through a
// symbolic link.
//
// However deep the tree, the search holds a handful of descriptors: each
// directory's listing is read whole and closed before the search descends,
// and only the directory being searched stays open. Going back up opens ".."
// and checks that it is the directory the search came from; when it is not
// (a directory moved meanwhile), the way down is opened again from the top,
// and levels that can no longer be reached are left, as if their remaining
// entries had gone. The search never leaves the top directory's tree.
#include "bridge/registry/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bridge/registry/open.h"
#include "bridge/registry/paths.h"
#include "common/no_symlinks.h"
#include "common/text.h"
#include "file_kinds/file_kinds.h"

namespace bridge::registry {

namespace fs = std::filesystem;
using enum RegistryErrorCase;

namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool skippable(int code) { return code == EACCES || code == ENOENT; }

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

// One directory on the way down: its listing and how far it was searched.
struct Level {
  std::vector<std::string> names;
  std::size_t next = 0;
  Identity identity;
};

class Search {
 public:
  Search(int top, const fs::path& top_path, std::string_view wanted)
      : top_(top), top_path_(top_path), wanted_(wanted) {}

  RegistryResult<std::optional<fs::path>> run() {
    current_.reset(::openat(top_, ".", kDirectoryFlags));
    if (!current_) return failure(errno);
    if (auto entered = enter(); !entered) return std::unexpected(std::move(entered.error()));
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        leave();
        continue;
      }
      const std::string name = level.names[level.next++];
      struct stat info {};
      if (::fstatat(current_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (skippable(errno)) continue;
        return std::unexpected(RegistryError::with_io(Io, common::IoError::last_os()));
      }
      if (S_ISDIR(info.st_mode)) {
        auto descended = descend(name);
        if (!descended) return std::unexpected(std::move(descended.error()));
      } else if (S_ISREG(info.st_mode) && is_markdown_name(fs::path(name)) &&
                 normalized_wikilink_name(common::lossy_utf8(name)) == wanted_) {
        return std::optional<fs::path>{found(name)};
      }
    }
    return std::optional<fs::path>{};
  }

 private:
  static RegistryError io_failure(int code) { return RegistryError::with_io(Io, common::IoError::from_os(code)); }

  RegistryResult<std::optional<fs::path>> failure(int code) {
    if (skippable(code)) return std::optional<fs::path>{};
    return std::unexpected(io_failure(code));
  }

  // Lists the current directory and makes it the innermost level; false when
  // it may not be listed or is gone, which counts as an empty directory.
  RegistryResult<bool> enter() {
    const auto identity = identity_of(current_.get());
    if (!identity) return false;
    auto names = files::list_directory(current_.get());
    if (!names) {
      if (skippable(names.error().os_code)) return false;
      return std::unexpected(RegistryError::with_io(Io, std::move(names.error())));
    }
    levels_.push_back(Level{std::move(*names), 0, *identity});
    return true;
  }

  // Searches the subdirectory `name` of the current directory next. Only
  // the subdirectory stays open.
  RegistryResult<void> descend(const std::string& name) {
    common::UniqueFd child(::openat(current_.get(), name.c_str(), kDirectoryFlags));
    if (!child) {
      // Gone, not to be searched, or swapped for a link or a file since it
      // was looked at: not searched.
      if (skippable(errno) || errno == ENOTDIR || errno == ELOOP) return {};
      return std::unexpected(io_failure(errno));
    }
    std::swap(current_, child);
    auto entered = enter();
    if (!entered || !*entered) {
      current_ = std::move(child);
      if (!entered) return std::unexpected(std::move(entered.error()));
      return {};
    }
    path_.push_back(name);
    return {};
  }

  // Leaves the innermost level and opens the one around it again.
  void leave() {
    levels_.pop_back();
    if (levels_.empty()) return;
    path_.pop_back();
    common::UniqueFd up(::openat(current_.get(), "..", kDirectoryFlags & ~O_NOFOLLOW));
    if (up && identity_of(up.get()) == levels_.back().identity) {
      current_ = std::move(up);
      return;
    }
    // The way down again, level by level, from the top.
    current_.reset(::openat(top_, ".", kDirectoryFlags));
    for (std::size_t depth = 1; depth < levels_.size(); ++depth) {
      common::UniqueFd next(::openat(current_.get(), path_[depth - 1].c_str(), kDirectoryFlags));
      if (!next || identity_of(next.get()) != levels_[depth].identity) {
        levels_.resize(depth);
        path_.resize(depth - 1);
        return;
      }
      current_ = std::move(next);
    }
  }

  fs::path found(const std::string& name) const {
    std::string relative;
    for (const std::string& directory : path_) relative += directory + "/";
    return paths::join(top_path_, relative + name);
  }

  int top_;
  const fs::path& top_path_;
  std::string_view wanted_;
  common::UniqueFd current_;
  std::vector<Level> levels_;
  std::vector<std::string> path_;  // names of the levels below the top
};

}  // namespace

bool is_markdown_name(const fs::path& path) {
  auto row = file_kinds::file_kind_of(path);
  return row && row->kind == "markdown";
}

RegistryResult<std::optional<fs::path>> find_wikilink_target_at(int directory, const fs::path& directory_path,
                                                                std::string_view normalized_name) {
  return Search(directory, directory_path, normalized_name).run();
}

RegistryResult<std::optional<fs::path>> find_wikilink_target_inner(const fs::path& directory,
                                                                   std::string_view normalized_name) {
  auto opened = common::open_no_symlinks(directory, O_PATH | O_DIRECTORY);
  if (!opened) {
    // A directory that is missing, may not be searched or is reached only
    // through a link has nothing to find; nor has a path that is no path
    // (not absolute, or with a NUL byte: no system error).
    const int code = opened.error().os_code;
    if (skippable(code) || code == ELOOP || code == 0) return std::optional<fs::path>{};
    return std::unexpected(RegistryError::with_io(Io, std::move(opened.error())));
  }
  return find_wikilink_target_at(opened->get(), directory, normalized_name);
}

}  // namespace bridge::registry
