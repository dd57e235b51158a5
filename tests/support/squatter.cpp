/*
 * Gives an abstract Unix socket name to a forked process running as another user, then fills its
 * accept queue from this process. The child switches user, binds and listens, reports 'y' or 'n'
 * over a pipe, and then pauses forever without accepting. The destructor closes the queued
 * connections, then kills and reaps the child.
 */
#include "support/squatter.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace test_support {

namespace {

constexpr uid_t kOtherUser = 65534;
// More than the queue of any squatter the tests make takes.
constexpr int kMostConnections = 1000;

}  // namespace

UnixAddress abstract_address(const std::string& name) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which marks the abstract namespace.
  std::memcpy(out.address.sun_path + 1, name.data(), std::min(name.size(), sizeof out.address.sun_path - 1));
  // The length counts the leading zero and the name with no terminator, because abstract names
  // match by exact length: "x" gives the offset of sun_path plus 2.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

AbstractSquatter::AbstractSquatter(const std::string& name, int backlog) : name_(name) {
  if (::geteuid() != 0) return;
  const UnixAddress address = abstract_address(name);
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // setgid comes before setuid, because after setuid the process can no longer change its group.
    const bool listening = ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 &&
                           ::bind(fd, address.get(), address.length) == 0 && ::listen(fd, backlog) == 0;
    const char said = listening ? 'y' : 'n';
    (void)::write(ready[1], &said, 1);
    // Never accepting means each connection stays in the queue.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 'n';
  // An early exit, a failed fork or an 'n' all leave listening_ false.
  listening_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
  ::close(ready[0]);
}

AbstractSquatter::~AbstractSquatter() {
  for (const int fd : queued_) ::close(fd);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool AbstractSquatter::fill_queue() {
  const UnixAddress address = abstract_address(name_);
  for (int tries = 0; tries < kMostConnections; ++tries) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, address.get(), address.length) != 0) {
      const int error = errno;
      ::close(fd);
      // A non-blocking connect to a full Unix listening queue fails with EAGAIN, and only that
      // error counts as full.
      return error == EAGAIN;
    }
    queued_.push_back(fd);
  }
  // Reaching kMostConnections without EAGAIN counts as not full.
  return false;
}

}  // namespace test_support
