#include "bridge/registry/open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/registry/paths.h"
#include "common/no_symlinks.h"

namespace bridge::registry::files {

namespace fs = std::filesystem;

namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY;

// Non-blocking, so that a pipe put in the file's place is refused after the
// open instead of holding it up; never a controlling terminal.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Older kernel headers lack it (the kernel gives it since 6.8). Unlike
// STATX_MNT_ID, whose numbers a later mount takes over, it is never reused.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

std::optional<std::string_view> plain_name(const std::vector<paths::Component>& parts) {
  bool plain = !parts.empty() && parts.front().type == paths::ComponentType::Root &&
               parts.back().type == paths::ComponentType::Normal;
  for (const auto& part : parts) plain = plain && part.type != paths::ComponentType::ParentDir;
  if (!plain) return std::nullopt;
  return parts.back().text;
}

// The metadata of the opened file, and the mount it lies on, in one call.
// Where statx is missing or filtered, fstat gives the metadata alone.
bool describe(OpenedFile& file) {
  struct statx x {};
  if (::statx(file.fd.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE,
              &x) != 0) {
    if (errno != ENOSYS && errno != EPERM) return false;
    return ::fstat(file.fd.get(), &file.info) == 0;
  }
  struct stat& info = file.info;
  info = {};
  info.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  info.st_ino = x.stx_ino;
  info.st_mode = x.stx_mode;
  info.st_nlink = x.stx_nlink;
  info.st_uid = x.stx_uid;
  info.st_gid = x.stx_gid;
  info.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  info.st_size = static_cast<off_t>(x.stx_size);
  info.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  info.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  info.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  info.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  info.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  file.mount = (x.stx_mask & STATX_MNT_ID_UNIQUE) != 0 ? x.stx_mnt_id : 0;
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::expected<Placed, common::IoError> open_parent(const fs::path& absolute) {
  const auto parts = paths::components(absolute.native());
  const auto name = plain_name(parts);
  if (!name) return std::unexpected(common::IoError::from_os(ENOENT));
  auto directory = common::open_no_symlinks(*paths::parent_of(absolute), kDirectoryFlags);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return Placed{std::move(*directory), std::string(*name)};
}

std::expected<OpenedFile, OpenError> open_regular_at(int directory, const std::string& name) {
  const auto failed = [](OpenFailure failure, int code) {
    const OpenFailure kind = code == ENOENT ? OpenFailure::Missing : failure;
    return std::unexpected(OpenError{kind, common::IoError::from_os(code)});
  };
  const auto not_regular = [] { return std::unexpected(OpenError{OpenFailure::NotRegular, {}}); };
  if (name == "." || name == "..") return not_regular();
  // The system would read a name with a NUL byte as a shorter one.
  if (name.find('\0') != std::string::npos) return failed(OpenFailure::LookupFailed, EINVAL);

  struct stat looked {};
  if (::fstatat(directory, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(OpenFailure::LookupFailed, errno);
  }
  if (!S_ISREG(looked.st_mode)) return not_regular();

  OpenedFile opened;
  opened.fd.reset(::openat(directory, name.c_str(), kFileFlags | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.fd) {
    // ELOOP: the name became a link after the look-up.
    if (errno == ELOOP) return not_regular();
    return failed(OpenFailure::OpenFailed, errno);
  }
  if (!describe(opened)) return failed(OpenFailure::InfoFailed, errno);
  if (!S_ISREG(opened.info.st_mode)) return not_regular();
  return opened;
}

std::expected<OpenedFile, OpenError> open_regular_path(const fs::path& absolute) {
  const auto failed = [](OpenFailure failure, int code) {
    return std::unexpected(OpenError{failure, common::IoError::from_os(code)});
  };
  const auto parts = paths::components(absolute.native());
  const auto name = plain_name(parts);
  if (!name) return failed(OpenFailure::Missing, ENOENT);
  if (absolute.native().find('\0') != std::string::npos) return failed(OpenFailure::OpenFailed, EINVAL);

  // Looked at before it is opened, as open_regular_at does: opening a pipe,
  // even without waiting, lets a writer blocked on it go on (to die of
  // SIGPIPE), and opening a device may act on it. A link on the way is
  // followed by this look alone; the open below refuses it.
  struct stat looked {};
  if (::fstatat(AT_FDCWD, absolute.c_str(), &looked, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
    const int code = errno;
    if (code == ENOENT) return failed(OpenFailure::Missing, code);
    if (code == ELOOP) return std::unexpected(OpenError{OpenFailure::NotRegular, {}});
    return failed(OpenFailure::OpenFailed, code);
  }
  if (!S_ISREG(looked.st_mode)) return std::unexpected(OpenError{OpenFailure::NotRegular, {}});

  // The kernel resolves the whole path and refuses a link in any component,
  // the last one too, as the open of the directory and the look-up of the
  // name in it do; only a regular file is kept.
  auto fd = common::open_no_symlinks(absolute, kFileFlags);
  if (!fd) {
    const int code = fd.error().os_code;
    if (code == ENOENT) return failed(OpenFailure::Missing, code);
    if (code == ELOOP) return std::unexpected(OpenError{OpenFailure::NotRegular, {}});
    return std::unexpected(OpenError{OpenFailure::OpenFailed, std::move(fd.error())});
  }
  OpenedFile opened;
  opened.fd = std::move(*fd);
  if (!describe(opened)) return failed(OpenFailure::InfoFailed, errno);
  if (!S_ISREG(opened.info.st_mode)) return std::unexpected(OpenError{OpenFailure::NotRegular, {}});
  return opened;
}

std::expected<std::vector<std::string>, common::IoError> list_directory(int directory, std::size_t limit) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::last_os());
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
  if (!listing) {
    const common::IoError error = common::IoError::last_os();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (names.size() < limit) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(common::IoError::last_os());
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace bridge::registry::files
