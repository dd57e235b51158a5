#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace test_support {

namespace fs = std::filesystem;

std::optional<OtherUserLock> OtherUserLock::take(const fs::path& path, const fs::path& root) {
  if (::geteuid() != 0) return std::nullopt;
  std::error_code ec;
  for (fs::path at = path.parent_path();; at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_exec, fs::perm_options::add, ec);
    if (at == root || at == at.parent_path()) break;
  }
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a threaded process.
    ::close(ready[0]);
    ::close(release[1]);
    char answer = 'n';
    if (::setgroups(0, nullptr) == 0 && ::setgid(kUid) == 0 && ::setuid(kUid) == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) answer = 'y';
    }
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    char ignored;
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  if (pid < 0) {
    ::close(ready[0]);
    ::close(release[1]);
    return std::nullopt;
  }
  char answer = 'n';
  const bool answered = ::read(ready[0], &answer, 1) == 1;
  ::close(ready[0]);
  OtherUserLock lock(pid, release[1]);
  if (!answered || answer != 'y') return std::nullopt;
  return lock;
}

OtherUserLock::OtherUserLock(OtherUserLock&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), release_(std::exchange(other.release_, -1)) {}

OtherUserLock::~OtherUserLock() {
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace test_support
