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
#include <vector>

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
// second listener on that port. None when someone else listens on the second
// address there: the port is taken, and `primary` is left to the caller.
// On an error the caller closes `primary`.
std::expected<std::optional<BoundListeners>, IoError> complete_bind(TcpListener& primary, const BridgeConfig& config) {
  if (auto made = set_non_blocking(primary); !made) return std::unexpected(made.error());
  auto local = primary.local_address();
  if (!local) return std::unexpected(local.error());
  const std::uint16_t port = local->port();
  auto secondary = bind_secondary_listener(config.secondary_address, port);
  if (!secondary) {
    if (classify_secondary_bind_failure(secondary.error().os_code) == SecondaryBindFailure::Taken) {
      return std::optional<BoundListeners>();
    }
    return std::unexpected(secondary.error());
  }
  return std::optional<BoundListeners>(BoundListeners(std::move(primary), std::move(*secondary), port));
}

// How often the system is asked for a port once every fallback port failed:
// the port it chooses is free on the bind address but may be taken on the
// secondary one, and each choice is independent of the last.
constexpr int kSystemPortTries = 8;

}  // namespace

SecondaryBindFailure classify_secondary_bind_failure(int os_code) {
  switch (os_code) {
    case EADDRINUSE:
      return SecondaryBindFailure::Taken;
    // The loopback interface has no such address (IPv6 switched off on it,
    // or ::1 removed), or the kernel has no such family at all: nobody on
    // this machine can listen there either.
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
      return SecondaryBindFailure::NoSuchAddress;
    default:
      return SecondaryBindFailure::Unknown;
  }
}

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
  // Someone else on the second address has the port just as well; the
  // primary listener closes as it goes out of scope.
  return complete_bind(*primary, config);
}

std::expected<BoundListeners, IoError> bind_fallback(const BridgeConfig& config) {
  std::vector<std::uint16_t> ports = config.fallback_ports;
  ports.insert(ports.end(), kSystemPortTries, 0);
  IoError last_error;
  // Ports the system chose whose second address was taken stay held until
  // the search ends, so that it never chooses one of them again.
  std::vector<TcpListener> rejected;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const bool system_chosen = i >= config.fallback_ports.size();
    auto primary = open_listener(config.bind_address, ports[i]);
    if (!primary) {
      last_error = primary.error();
      // Asking the system again would fail alike.
      if (system_chosen) break;
      continue;
    }
    auto bound = complete_bind(*primary, config);
    if (!bound) return std::unexpected(bound.error());
    if (*bound) return std::move(**bound);
    last_error = IoError::from_os(EADDRINUSE);
    if (system_chosen) rejected.push_back(std::move(*primary));
  }
  return std::unexpected(last_error);
}

std::expected<std::optional<TcpListener>, IoError> bind_secondary_listener(const std::optional<ip::address>& address,
                                                                           std::uint16_t port) {
  if (!address) return std::optional<TcpListener>();
  auto listener = open_listener(*address, port);
  if (!listener) {
    // A machine without the address: the primary address alone is enough,
    // so this is not worth reporting.
    if (classify_secondary_bind_failure(listener.error().os_code) == SecondaryBindFailure::NoSuchAddress) {
      return std::optional<TcpListener>();
    }
    return std::unexpected(listener.error());
  }
  if (auto made = set_non_blocking(*listener); !made) return std::unexpected(made.error());
  return std::optional<TcpListener>(std::move(*listener));
}

}  // namespace bridge
