// The bridge's listening sockets once bound: owned by their descriptors
// until the server adopts them. Which ports are bound, and in which order,
// is binding.h's business; serving them is bridge.h's.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace bridge {

// A bound, listening TCP socket, owned by its file descriptor: it is closed
// when the object goes, unless it was released first.
class TcpListener {
 public:
  TcpListener() = default;
  // Takes ownership of `fd`, a socket of `family` (AF_INET or AF_INET6).
  TcpListener(int fd, int family) : fd_(fd), family_(family) {}
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;

  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The protocol Asio needs to adopt the descriptor.
  boost::asio::ip::tcp protocol() const;
  // The address and port the socket is bound to.
  std::expected<boost::asio::ip::tcp::endpoint, common::IoError> local_address() const;
  // Gives up ownership: the caller must close the descriptor.
  int release();
  void close();

 private:
  common::UniqueFd fd_;
  int family_ = 0;
};

// Hands the listener to `acceptor` (which must not be open). On failure the
// listener is closed and the error returned.
std::expected<void, common::IoError> adopt_into(TcpListener listener, boost::asio::ip::tcp::acceptor& acceptor);

// The result of a successful bind step, owned by whoever serves it next.
struct BoundListeners {
  // Bound to the configuration's bind address; listening, non-blocking.
  TcpListener primary;
  // Bound to the secondary address on the same port; absent when there is no
  // secondary address or the machine does not have it.
  std::optional<TcpListener> secondary;
  // The port both use, as read back from the primary socket (so for port 0
  // the one the system chose).
  std::uint16_t port = 0;

  BoundListeners(TcpListener primary, std::optional<TcpListener> secondary, std::uint16_t port)
      : primary(std::move(primary)), secondary(std::move(secondary)), port(port) {}
  BoundListeners(BoundListeners&&) noexcept = default;
  BoundListeners& operator=(BoundListeners&&) noexcept = default;
  ~BoundListeners() { close(); }

  // Closes the primary listener, then the secondary one.
  void close();
};

}  // namespace bridge
