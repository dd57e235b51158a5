#include "support/private_network.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace test_support {
namespace {

bool entered = false;

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

// Inside a user namespace the process holds every capability over files of
// its own ids; without this a test of a read-only file would see it written.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool enter_as_unprivileged_user() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // From here there is no way back to the machine's network: a namespace
  // half set up would fail every test in confusing ways, so stop plainly.
  const bool ready = write_proc("/proc/self/setgroups", "deny") &&
         write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") && loopback_up() &&
         drop_capabilities();
  if (!ready) {
    std::fprintf(stderr, "tests: the private network namespace could not be set up: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
  return true;
}

}  // namespace

bool enter_private_network() {
  if (entered) return true;
  if (::unshare(CLONE_NEWNET) == 0) {
    entered = loopback_up();
  } else if (::geteuid() != 0) {
    entered = enter_as_unprivileged_user();
  }
  return entered;
}

bool in_private_network() { return entered; }

bool run_in_network_of_its_own(const std::vector<std::pair<std::string, std::string>>& settings,
                               const std::function<void()>& body) {
  bool ready = false;
  // A network namespace belongs to a thread: the one made here ends with it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    for (const auto& [path, text] : settings) {
      if (!write_proc(("/proc/sys/net/" + path).c_str(), text)) return;
    }
    if (!loopback_up()) return;
    ready = true;
    body();
  }).join();
  return ready;
}

}  // namespace test_support
