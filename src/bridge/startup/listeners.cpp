/*
 * Implements the owning wrapper for a bound listening socket and its hand-over to a Boost.Asio
 * acceptor. A TcpListener keeps its descriptor in a UniqueFd and its address family beside it, so
 * that protocol() can tell Asio which protocol the descriptor has. adopt_into assigns the
 * descriptor first and gives up ownership only once the acceptor holds it. BoundListeners closes
 * whatever it still owns when it is destroyed.
 */
#include "bridge/startup/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace bridge {

namespace ip = boost::asio::ip;
using common::IoError;

// A moved-from listener is left with family 0, the same state as a default-constructed or closed
// one.
TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::move(other.fd_)), family_(std::exchange(other.family_, 0)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    family_ = std::exchange(other.family_, 0);
  }
  return *this;
}

// Any family other than AF_INET6, including the 0 of an empty listener, maps to IPv4.
ip::tcp TcpListener::protocol() const { return family_ == AF_INET6 ? ip::tcp::v6() : ip::tcp::v4(); }

std::expected<ip::tcp::endpoint, IoError> TcpListener::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(IoError::last_os());
  }
  if (storage.ss_family == AF_INET) {
    const auto& addr = reinterpret_cast<const sockaddr_in&>(storage);
    ip::address_v4::bytes_type bytes;
    // The address bytes are already in network order, as Asio's byte arrays expect; only the port
    // needs ntohs, so port 8080 stored as 0x1F 0x90 reads back as 8080.
    std::memcpy(bytes.data(), &addr.sin_addr, bytes.size());
    return ip::tcp::endpoint(ip::address_v4(bytes), ntohs(addr.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& addr = reinterpret_cast<const sockaddr_in6&>(storage);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &addr.sin6_addr, bytes.size());
    // The scope id is kept so that a link-local address reads back whole.
    return ip::tcp::endpoint(ip::address_v6(bytes, addr.sin6_scope_id), ntohs(addr.sin6_port));
  }
  return std::unexpected(IoError::from_os(EAFNOSUPPORT));
}

int TcpListener::release() {
  family_ = 0;
  return fd_.release();
}

void TcpListener::close() {
  fd_.reset();
  family_ = 0;
}

std::expected<void, IoError> adopt_into(TcpListener listener, ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  // The error_code overload reports failure instead of throwing.
  acceptor.assign(listener.protocol(), listener.fd(), ec);
  if (ec) {
    // System-category codes keep their errno value, so callers that test os_code still see it;
    // other categories become kind Other with Asio's message.
    if (ec.category() == boost::system::system_category()) return std::unexpected(IoError::from_os(ec.value()));
    return std::unexpected(IoError::custom(common::IoErrorKind::Other, ec.message()));
  }
  // The acceptor owns the descriptor now and closes it.
  listener.release();
  return {};
}

void BoundListeners::close() {
  primary.close();
  if (secondary) secondary->close();
}

}  // namespace bridge
