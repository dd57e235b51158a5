#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/files.h"

namespace common {

namespace {

// Holders keep the lock for milliseconds, or for a few seconds at most, so
// a short pause between tries costs a waiter little and the others nothing.
constexpr std::chrono::milliseconds kRetryPause{5};

}  // namespace

std::expected<void, IoError> lock_within(int fd, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::last_os());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(IoError::from_os(ETIMEDOUT));
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::expected<FileLock, IoError> FileLock::lock(UniqueFd fd, std::chrono::milliseconds patience) {
  if (auto locked = lock_within(fd.get(), patience); !locked) return std::unexpected(std::move(locked.error()));
  return FileLock(std::move(fd));
}

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path,
                                                   std::chrono::milliseconds patience) {
  auto fd = open_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return lock(std::move(*fd), patience);
}

namespace {

// open_file(), giving what fstat says of the file too.
std::expected<UniqueFd, IoError> open_lock_file(const std::filesystem::path& path, struct stat& info) {
  if (auto made = create_parent_directories(path); !made) return std::unexpected(std::move(made.error()));
  // Reading is all a lock needs, so a lock file that is not writable serves.
  // Opening never waits (a FIFO put there would block the open itself, before
  // any patience counts) and never follows a link; only a regular file is
  // taken for the lock.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last_os());
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last_os());
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
  }
  return fd;
}

}  // namespace

std::expected<UniqueFd, IoError> FileLock::open_file(const std::filesystem::path& path) {
  struct stat info {};
  return open_lock_file(path, info);
}

std::expected<UniqueFd, IoError> FileLock::open_owner_only(const std::filesystem::path& path) {
  struct stat info {};
  auto fd = open_lock_file(path, info);
  if (!fd) return fd;
  // What was opened is what is checked: a file swapped in at the path
  // after the open changes nothing.
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(IoError::custom(IoErrorKind::PermissionDenied, "owned by another user"));
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(IoError::custom(IoErrorKind::PermissionDenied, "open to other users"));
  }
  return fd;
}

std::expected<FileLock, IoError> FileLock::adopt(int fd, const std::filesystem::path& path,
                                                 std::chrono::milliseconds patience) {
  struct stat given {};
  struct stat named {};
  if (::fstat(fd, &given) != 0 || ::stat(path.c_str(), &named) != 0 || !S_ISREG(given.st_mode) ||
      given.st_dev != named.st_dev || given.st_ino != named.st_ino) {
    return std::unexpected(IoError::from_os(ENOENT));
  }
  // It is this process's now; a program it starts must not inherit it.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return lock(UniqueFd(fd), patience);
}

}  // namespace common
