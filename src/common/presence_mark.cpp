#include "common/presence_mark.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

// Each look at the mark is one connection, closed at the holder's next
// pause; a handful arrive between two pauses at most. A look that finds the
// queue full still counts the mark as held.
constexpr int kBacklog = 16;

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// A NUL byte, then the name, unterminated: the address lies in the abstract
// namespace, not in the file system.
std::optional<AbstractAddress> abstract_address(std::string_view name) {
  AbstractAddress out;
  if (name.empty() || name.size() + 1 > sizeof out.address.sun_path) return std::nullopt;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

UniqueFd stream_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

const sockaddr* as_sockaddr(const AbstractAddress& address) {
  return reinterpret_cast<const sockaddr*>(&address.address);
}

}  // namespace

std::expected<PresenceMark, IoError> PresenceMark::hold(std::string_view name) {
  const auto address = abstract_address(name);
  if (!address) return std::unexpected(IoError::from_os(ENAMETOOLONG));
  UniqueFd socket = stream_socket();
  if (!socket) return std::unexpected(IoError::last_os());
  if (::bind(socket.get(), as_sockaddr(*address), address->length) != 0 || ::listen(socket.get(), kBacklog) != 0) {
    return std::unexpected(IoError::last_os());
  }
  return PresenceMark(std::move(socket));
}

void PresenceMark::pause(std::chrono::milliseconds wait) const {
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd ready{socket_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;
    if (polled == 0) continue;  // the time is up, or nearly
    // A look only connects: nothing is said on the connection.
    for (;;) {
      const int connection = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        ::close(connection);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors, say: the pause still lasts its time, without
      // turning into a busy loop.
      std::this_thread::sleep_until(until);
      return;
    }
  }
  std::this_thread::sleep_until(until);
}

bool presence_mark_held(std::string_view name) {
  const auto address = abstract_address(name);
  if (!address) return false;
  const UniqueFd socket = stream_socket();
  if (!socket) return false;
  if (::connect(socket.get(), as_sockaddr(*address), address->length) != 0) {
    // A full queue: the holder is there and has not come round to it yet.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  // The credentials are those of the process that made the socket listen.
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace common
