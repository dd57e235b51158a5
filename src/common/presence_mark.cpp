#include "common/presence_mark.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/file_lock.h"

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

// Each look is one connection, taken out of the queue at the holder's next
// pause; a look that finds the queue full does not count the mark, so there
// is room for many looks made while the holder is busy elsewhere.
constexpr int kBacklog = 128;

// Holders of a socket file that start together take turns at its lock; each
// turn is a few system calls, so a lock kept longer belongs to a process
// that stopped in the middle, and the holder goes without the mark.
constexpr auto kSocketFileLockPatience = std::chrono::milliseconds(1000);

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

// An abstract name is a NUL byte, then the name, unterminated; a socket
// file's path is terminated as usual.
std::optional<Address> address_of(const PresenceMarkPlace& place) {
  Address out;
  const std::string& name = place.name;
  if (name.empty() || name.size() + 1 > sizeof out.address.sun_path) return std::nullopt;
  out.address.sun_family = AF_UNIX;
  if (place.kind == PresenceMarkPlace::Kind::AbstractName) {
    std::memcpy(out.address.sun_path + 1, name.data(), name.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    std::memcpy(out.address.sun_path, name.data(), name.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }
  return out;
}

UniqueFd stream_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

const sockaddr* as_sockaddr(const Address& address) { return reinterpret_cast<const sockaddr*>(&address.address); }

// Whether the process at the other end of a connected socket (for a
// listener's connection: the one that connected; for a look: the one that
// made the socket listen) runs as this effective user.
bool peer_is_this_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

std::expected<UniqueFd, IoError> bind_and_listen(const Address& address) {
  UniqueFd socket = stream_socket();
  if (!socket) return std::unexpected(IoError::last_os());
  if (::bind(socket.get(), as_sockaddr(address), address.length) != 0) return std::unexpected(IoError::last_os());
  if (::listen(socket.get(), kBacklog) != 0) return std::unexpected(IoError::last_os());
  return socket;
}

// A socket file, under its lock: made, or made again in place of one that
// nobody listens on (left by a holder that crashed). Every holder makes it
// under the lock, so a socket that is bound but not yet listening is never
// taken for a stale one.
std::expected<UniqueFd, IoError> hold_socket_file(const std::string& path, const Address& address) {
  auto lock = FileLock::acquire(path + ".lock", kSocketFileLockPatience);
  if (!lock) return std::unexpected(lock.error());
  auto held = bind_and_listen(address);
  if (held || held.error().os_code != EADDRINUSE) return held;

  // Only a socket is ever replaced, and only when a connection to it is
  // refused: nobody listens there. A full queue means that someone does.
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(IoError::last_os());
  if (!S_ISSOCK(status.st_mode)) return std::unexpected(IoError::from_os(EEXIST));
  const UniqueFd probe = stream_socket();
  if (!probe) return std::unexpected(IoError::last_os());
  if (::connect(probe.get(), as_sockaddr(address), address.length) == 0) {
    return std::unexpected(IoError::from_os(EADDRINUSE));
  }
  if (errno != ECONNREFUSED) {
    return std::unexpected(IoError::from_os(errno == EAGAIN || errno == EWOULDBLOCK ? EADDRINUSE : errno));
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last_os());
  return bind_and_listen(address);
}

// Sends what fits of `bytes` without waiting; the look that does not read
// it loses nothing it wanted.
void send_without_waiting(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

std::expected<PresenceMark, IoError> PresenceMark::hold(const PresenceMarkPlace& place) {
  const auto address = address_of(place);
  if (!address) return std::unexpected(IoError::from_os(ENAMETOOLONG));
  if (place.kind == PresenceMarkPlace::Kind::AbstractName) {
    auto socket = bind_and_listen(*address);
    if (!socket) return std::unexpected(socket.error());
    return PresenceMark(std::move(*socket), std::string());
  }
  auto socket = hold_socket_file(place.name, *address);
  if (!socket) return std::unexpected(socket.error());
  return PresenceMark(std::move(*socket), place.name);
}

PresenceMark::PresenceMark(PresenceMark&& other) noexcept
    : socket_(std::move(other.socket_)), socket_file_(std::exchange(other.socket_file_, {})) {}

PresenceMark& PresenceMark::operator=(PresenceMark&& other) noexcept {
  if (this != &other) {
    let_go();
    socket_ = std::move(other.socket_);
    socket_file_ = std::exchange(other.socket_file_, {});
  }
  return *this;
}

PresenceMark::~PresenceMark() { let_go(); }

void PresenceMark::let_go() {
  if (socket_ && !socket_file_.empty()) ::unlink(socket_file_.c_str());
  socket_file_.clear();
  socket_.reset();
}

void PresenceMark::pause(std::chrono::milliseconds wait, std::string_view answer) const {
  answer = answer.substr(0, kPresenceAnswerLimit);
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd ready{socket_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;
    if (polled == 0) continue;  // the time is up, or nearly
    for (;;) {
      const UniqueFd look(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (look) {
        // What this user's processes are told is nobody else's business.
        if (!answer.empty() && peer_is_this_user(look.get())) send_without_waiting(look.get(), answer);
        // Anyone may look, without end: the pause ends on time all the same.
        if (Clock::now() >= until) return;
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

std::optional<PresenceLook> PresenceLook::open(const PresenceMarkPlace& place) {
  const auto address = address_of(place);
  if (!address) return std::nullopt;
  UniqueFd socket = stream_socket();
  if (!socket) return std::nullopt;
  // A full queue (EAGAIN) proves nothing about who listens: no mark.
  if (::connect(socket.get(), as_sockaddr(*address), address->length) != 0) return std::nullopt;
  // The credentials are those of the process that made the socket listen.
  if (!peer_is_this_user(socket.get())) return std::nullopt;
  return PresenceLook(std::move(socket));
}

std::optional<std::string> PresenceLook::answer(std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (socket_) {
    char buffer[4096];
    const std::size_t room = kPresenceAnswerLimit - received_.size();
    const ssize_t got = room == 0 ? 0 : ::recv(socket_.get(), buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
    if (got > 0) {
      received_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{socket_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
      if (polled > 0) continue;
    }
    // The end of the answer, its limit, or a failure: the look is over.
    socket_.reset();
  }
  return received_;
}

bool presence_mark_held(const PresenceMarkPlace& place) { return PresenceLook::open(place).has_value(); }

}  // namespace common
