#include "common/no_symlinks.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace common {

namespace {

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_os(code)); }

// One directory step of the walk: the component opened as a path-only
// descriptor without following it, and refused unless it is a directory.
std::expected<UniqueFd, IoError> step_into(int directory, const std::string& name) {
  UniqueFd next(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return std::unexpected(IoError::last_os());
  struct stat info {};
  if (::fstat(next.get(), &info) != 0) return std::unexpected(IoError::last_os());
  if (S_ISLNK(info.st_mode)) return os_error(ELOOP);
  if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
  return next;
}

// The last component, opened with the caller's flags and never followed. A
// path-only open of a link gives the link itself, which is refused here.
std::expected<UniqueFd, IoError> open_last(int directory, const std::string& name, int flags) {
  UniqueFd fd(::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os());
  if ((flags & O_PATH) != 0) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last_os());
    if (S_ISLNK(info.st_mode)) return os_error(ELOOP);
  }
  return fd;
}

// The walk below `start`. A ".." goes back to the directory above by opening
// the names below `start` again, never by following ".." itself: a directory
// moved away meanwhile can then never lead the walk out of `start`.
std::expected<UniqueFd, IoError> walk(int start, std::string_view path, int flags, bool beneath) {
  if (!path.empty() && path.front() == '/') {
    if (beneath) return os_error(EXDEV);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  // A trailing separator asks for a directory, as the kernel reads it.
  if (!path.empty() && path.back() == '/') flags |= O_DIRECTORY;

  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }

  std::vector<std::string> names;  // the directories entered below `start`
  UniqueFd current;                // none: `start` itself
  const auto here = [&] { return current ? current.get() : start; };
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const bool last = k + 1 == parts.size();
    if (parts[k] == "..") {
      if (names.empty()) {
        if (beneath) return os_error(EXDEV);
      } else {
        names.pop_back();
        current.reset();
        for (const std::string& name : names) {
          auto next = step_into(here(), name);
          if (!next) return next;
          current = std::move(*next);
        }
      }
      if (last) return open_last(here(), ".", flags);
      continue;
    }
    if (last) return open_last(here(), parts[k], flags);
    auto next = step_into(here(), parts[k]);
    if (!next) return next;
    current = std::move(*next);
    names.push_back(parts[k]);
  }
  return open_last(here(), ".", flags);
}

std::expected<UniqueFd, IoError> resolve(int start, const std::string& path, int flags, bool beneath,
                                         Resolver resolver) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  if (path.size() >= PATH_MAX) return os_error(ENAMETOOLONG);
  if (resolver == Resolver::Kernel) {
    open_how how{};
    // Without O_NOFOLLOW a final link is refused like any other; with it,
    // O_PATH would open the link itself.
    how.flags = static_cast<unsigned long long>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | (beneath ? RESOLVE_BENEATH : 0);
    // EAGAIN: a rename raced the lookup of a "..", and the kernel wants the
    // lookup done again; after a few the walk, which has no such limit, goes on.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const long fd = ::syscall(SYS_openat2, start, path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno == EAGAIN || errno == EINTR) continue;
      // Kernels before 5.6 lack the call; sandboxes that filter calls they
      // do not know answer EPERM for it.
      if (errno == ENOSYS || errno == EPERM) break;
      return std::unexpected(IoError::last_os());
    }
  }
  if (!beneath) {
    const UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(IoError::last_os());
    return walk(root.get(), path, flags, false);
  }
  return walk(start, path, flags, true);
}

}  // namespace

std::expected<UniqueFd, IoError> open_no_symlinks(const std::filesystem::path& absolute, int flags,
                                                  Resolver resolver) {
  if (absolute.native().empty() || absolute.native().front() != '/') {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "path is not absolute"));
  }
  return resolve(AT_FDCWD, absolute.native(), flags, false, resolver);
}

std::expected<UniqueFd, IoError> open_beneath(int directory, std::string_view relative, int flags, Resolver resolver) {
  return resolve(directory, std::string(relative), flags, true, resolver);
}

}  // namespace common
