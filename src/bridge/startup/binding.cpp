#include "bridge/startup/binding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

namespace bridge {

namespace {

namespace ip = boost::asio::ip;
using common::IoError;

// Deep enough for a burst of browser connections while workers are busy.
constexpr int kListenBacklog = 128;

// One try of open_listener. `raced` tells a bind that succeeded from a
// listen that then failed on the port.
std::expected<TcpListener, IoError> try_open_listener(const ip::address& address, std::uint16_t port, bool& raced) {
  raced = false;
  const int family = address.is_v4() ? AF_INET : AF_INET6;
#ifdef SOCK_CLOEXEC
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os());
  TcpListener listener(fd, family);
#else
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(IoError::last_os());
  TcpListener listener(fd, family);
  // The helper starts child processes (kill, open); none may inherit a
  // listener and keep the port after the bridge is gone.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(IoError::last_os());
#endif

  const int on = 1;
#ifdef SO_NOSIGPIPE
  // A write to a peer that went away must return an error, not kill the
  // bridge. Accepted sockets inherit the option. Where the option does not
  // exist, Asio sends with MSG_NOSIGNAL and the program ignores SIGPIPE.
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return std::unexpected(IoError::last_os());
#endif
  // Lets a restarted bridge take its port back while connections of the
  // previous one linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(IoError::last_os());

  int rc = 0;
  if (address.is_v4()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&addr.sin_addr, bytes.data(), bytes.size());
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in6 addr{};  // flow information and scope id stay 0
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&addr.sin6_addr, bytes.data(), bytes.size());
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return std::unexpected(IoError::last_os());
  if (::listen(fd, kListenBacklog) != 0) {
    raced = errno == EADDRINUSE;
    return std::unexpected(IoError::last_os());
  }
  return listener;
}

// A TCP socket of the address's family with every option the bridge wants,
// bound and listening (still blocking).
//
// With SO_REUSEADDR a port that someone listens on already fails at bind.
// Two processes starting together can both bind it, though, and then both
// fail at listen, so that neither gets the port. Such a failure is a race,
// not an owner: both close and try again after a short random pause, and
// one of them wins.
std::expected<TcpListener, IoError> open_listener(const ip::address& address, std::uint16_t port) {
  constexpr int kTries = 8;
  std::minstd_rand jitter(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(port));
  for (int attempt = 1;; ++attempt) {
    bool raced = false;
    auto opened = try_open_listener(address, port, raced);
    if (opened || !raced || port == 0 || attempt == kTries) return opened;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % 4500));
  }
}

std::expected<void, IoError> set_non_blocking(const TcpListener& listener) {
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::last_os());
  }
  return {};
}

// What follows a successful open of the primary listener, on the preferred or
// a fallback port alike: non-blocking mode, the port actually bound, and the
// second listener on that port. Any failure closes what was opened.
std::expected<BoundListeners, IoError> complete_bind(TcpListener primary, const BridgeConfig& config) {
  if (auto made = set_non_blocking(primary); !made) return std::unexpected(made.error());
  auto local = primary.local_address();
  if (!local) return std::unexpected(local.error());
  const std::uint16_t port = local->port();
  auto secondary = bind_secondary_listener(config.secondary_address, port);
  if (!secondary) return std::unexpected(secondary.error());
  return BoundListeners(std::move(primary), std::move(*secondary), port);
}

}  // namespace

bool is_loopback_bind_address(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == ip::address_v6::loopback();
}

std::expected<std::optional<BoundListeners>, IoError> try_bind_preferred(const BridgeConfig& config) {
  if (!is_loopback_bind_address(config.bind_address)) {
    return std::unexpected(IoError::custom(common::IoErrorKind::InvalidInput, std::string(kBindAddressNotLoopback)));
  }
  auto primary = open_listener(config.bind_address, config.preferred_port);
  if (!primary) {
    // Someone else has the port: the caller decides what that means.
    if (primary.error().os_code == EADDRINUSE) return std::optional<BoundListeners>();
    return std::unexpected(primary.error());
  }
  auto bound = complete_bind(std::move(*primary), config);
  if (!bound) return std::unexpected(bound.error());
  return std::optional<BoundListeners>(std::move(*bound));
}

std::expected<BoundListeners, IoError> bind_fallback(const BridgeConfig& config) {
  std::optional<TcpListener> primary;
  IoError last_error;
  auto attempt = [&](std::uint16_t port) {
    auto opened = open_listener(config.bind_address, port);
    if (opened) primary = std::move(*opened);
    else last_error = opened.error();
    return primary.has_value();
  };
  bool bound = false;
  for (std::uint16_t port : config.fallback_ports) {
    if ((bound = attempt(port))) break;
  }
  if (!bound && !attempt(0)) return std::unexpected(last_error);
  return complete_bind(std::move(*primary), config);
}

std::expected<std::optional<TcpListener>, IoError> bind_secondary_listener(const std::optional<ip::address>& address,
                                                                           std::uint16_t port) {
  if (!address) return std::optional<TcpListener>();
  auto listener = open_listener(*address, port);
  // A machine without IPv6, or the port taken there by someone else: the
  // primary address alone is enough, so this is not worth reporting.
  if (!listener) return std::optional<TcpListener>();
  if (auto made = set_non_blocking(*listener); !made) return std::unexpected(made.error());
  return std::optional<TcpListener>(std::move(*listener));
}

}  // namespace bridge
