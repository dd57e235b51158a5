/*
 * Runs work as another, unprivileged user by forking this root process and dropping groups, group
 * id and user id in the child. In OtherUserLock::take the child locks a file, reports over one
 * pipe, then blocks reading a second pipe whose write end the parent keeps; closing that end lets
 * the child exit. OtherUserProcess::start execs a program as that user with its standard input on
 * a pipe, and uses a close-on-exec pipe to learn whether the exec succeeded. Both types are
 * move-only and own the child's id and one pipe end.
 */
#include "support/other_user.h"

#include "support/loopback_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// Two pipes, or none (and false).
bool open_pipes(int first[2], int second[2]) {
  if (::pipe2(first, O_CLOEXEC) != 0) return false;
  if (::pipe2(second, O_CLOEXEC) == 0) return true;
  ::close(first[0]);
  ::close(first[1]);
  return false;
}

// In a child after fork: only calls that are safe there.
bool become_other_user() {
  // setuid comes last because once root is dropped, setgroups and setgid are no longer permitted.
  return ::setgroups(0, nullptr) == 0 && ::setgid(OtherUserLock::kUid) == 0 && ::setuid(OtherUserLock::kUid) == 0;
}

}  // namespace

std::optional<OtherUserLock> OtherUserLock::take(const fs::path& path, const fs::path& root) {
  if (::geteuid() != 0) return std::nullopt;
  std::error_code ec;
  // Errors are gathered in ec and ignored. The walk also stops at the filesystem root when root is
  // not an ancestor.
  for (fs::path at = path.parent_path();; at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_exec, fs::perm_options::add, ec);
    if (at == root || at == at.parent_path()) break;
  }
  int ready[2];
  int release[2];
  if (!open_pipes(ready, release)) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a threaded process.
    ::close(ready[0]);
    ::close(release[1]);
    char answer = 'n';
    if (become_other_user()) {
      // O_NONBLOCK keeps the open of a FIFO from blocking, and O_NOFOLLOW refuses a final symbolic
      // link.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // LOCK_NB makes a lock held elsewhere fail at once with 'n' instead of hanging.
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) answer = 'y';
    }
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    char ignored;
    // read returns 0 only once every write end is closed, and the lock goes with _exit.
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
  // Built before the answer is checked, so on failure its destructor closes release and reaps the
  // child.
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

std::optional<OtherUserProcess> OtherUserProcess::start(const fs::path& program, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return std::nullopt;
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int input[2];
  int started[2];
  if (!open_pipes(input, started)) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a threaded process. The
    // start pipe closes on a successful exec; a byte on it says it failed.
    ::dup2(input[0], STDIN_FILENO);
    if (become_other_user()) ::execv(argv[0], argv.data());
    const char failed = 'x';
    (void)!::write(started[1], &failed, 1);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(started[1]);
  char failed = 0;
  // read yields a byte only if the child wrote its failure. End of file means the exec closed the
  // last write end.
  const bool exec_failed = pid < 0 || ::read(started[0], &failed, 1) == 1;
  ::close(started[0]);
  // Wrapped first so that every failure path below still closes input and reaps the child.
  OtherUserProcess process(pid, input[1]);
  if (exec_failed || !loopback_test::wait_until_exec_done(pid)) return std::nullopt;
  return process;
}

OtherUserProcess::OtherUserProcess(OtherUserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)) {}

OtherUserProcess::~OtherUserProcess() {
  if (input_ >= 0) ::close(input_);
  if (pid_ <= 0) return;
  // 200 checks 10 ms apart give the program about 2 s after end of input before SIGKILL.
  for (int tries = 0; tries < 200; ++tries) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace test_support
