// An exclusive advisory lock (flock) on a small file, which the processes of
// this program take in turns. Waiting for it is bounded: a lock that another
// process keeps too long, or that cannot be made at all (a read-only
// directory, say), is given up on, and the caller goes on without it, as if
// there were no lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace common {

// Takes an exclusive flock on `fd`, trying again for up to `patience` while
// another holder has it. TimedOut when it kept it all that time; another
// error when the descriptor cannot be locked at all.
std::expected<void, IoError> lock_within(int fd, std::chrono::milliseconds patience);

// A held lock. Its descriptor is closed when the object goes, and never
// unlocked explicitly: a child process that was handed the descriptor holds
// the same lock, and the lock is let go of only once every holder has closed
// its copy.
class FileLock {
 public:
  // Opens `path` (creating it, mode 0600, and its directory when missing)
  // and locks it, waiting at most `patience`. TimedOut when another holder
  // kept it all that time; InvalidInput at once when `path` is not a
  // regular file (a FIFO, a device); a link there is never followed.
  static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path,
                                                  std::chrono::milliseconds patience);

  // acquire() in two steps: opening the file as acquire does, and locking
  // an open descriptor (or a copy of one: a descriptor handed down later
  // then shares the lock).
  static std::expected<UniqueFd, IoError> open_file(const std::filesystem::path& path);
  // open_file() for a lock that no other user may take: the file must
  // also belong to the effective user and be closed to everybody else
  // (PermissionDenied otherwise). Any user who can read a file can lock it,
  // so a lock file that another user made, or may open, is no lock of ours.
  static std::expected<UniqueFd, IoError> open_owner_only(const std::filesystem::path& path);
  static std::expected<FileLock, IoError> lock(UniqueFd fd, std::chrono::milliseconds patience);

  // Locks an open descriptor of `path` that a parent process handed down:
  // when the parent holds the lock through it, the lock is this process's
  // at once. NotFound when `fd` is not open on that very file; it is then
  // left alone.
  static std::expected<FileLock, IoError> adopt(int fd, const std::filesystem::path& path,
                                                std::chrono::milliseconds patience);

  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace common
