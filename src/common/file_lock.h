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

// A held lock, let go of when the object goes. A child process that was
// handed its descriptor shares the lock; so a lock this process took is
// unlocked explicitly, for every holder at once, and one that was handed down
// to it is only closed, leaving it to the parent that may still wait under it.
class FileLock {
 public:
  // Opens `path` (creating it, mode 0600, and its directory when missing)
  // and locks it, waiting at most `patience`. TimedOut when another holder
  // kept it all that time.
  static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path,
                                                  std::chrono::milliseconds patience);

  // Locks an open descriptor of `path` that a parent process handed down:
  // when the parent holds the lock through it, the lock is this process's
  // at once. NotFound when `fd` is not open on that very file; it is then
  // left alone.
  static std::expected<FileLock, IoError> adopt(int fd, const std::filesystem::path& path,
                                                std::chrono::milliseconds patience);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  int fd() const { return fd_.get(); }

 private:
  FileLock(UniqueFd fd, bool taken_here) : fd_(std::move(fd)), taken_here_(taken_here) {}
  static std::expected<FileLock, IoError> lock(UniqueFd fd, bool taken_here, std::chrono::milliseconds patience);

  UniqueFd fd_;
  bool taken_here_ = true;
};

}  // namespace common
