// Opening the bridge's listening sockets: the preferred port, the fallback
// ports, and the optional second loopback address on the same port.
//
// The sockets are made with plain POSIX calls, so that every option is set
// before bind and listen, and are handed to Asio afterwards (`adopt_into`).
// These steps only open sockets; serving them is the server's business.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "bridge/startup/config.h"
#include "bridge/startup/listeners.h"
#include "common/io_error.h"
#include "common/unique_fd.h"

namespace bridge {

// The message of the error for a bind address that is not loopback.
inline constexpr std::string_view kBindAddressNotLoopback = "bridge bind address must be loopback";

// Any address of 127.0.0.0/8, or exactly ::1 (not the IPv4-mapped form).
bool is_loopback_bind_address(const boost::asio::ip::address& address);

// What a failure to bind the second loopback address on a port means for
// that port. A client that resolves a name to both loopback addresses may
// reach either, so the port is served only where nobody else can listen on
// the other one.
enum class SecondaryBindFailure {
  // The machine has no such address or address family: nobody can listen
  // there, and the first address alone is served.
  NoSuchAddress,
  // Someone else listens there (EADDRINUSE): the port counts as taken.
  Taken,
  // Anything else (no permission, no descriptor left, ...): whether someone
  // else could listen there cannot be told, so the port is not served and the
  // failure is the bind step's error.
  Unknown,
};
SecondaryBindFailure classify_secondary_bind_failure(int os_code);

// Binds the preferred port on both addresses. No value (not an error) when
// the port is in use on the bind address or on the secondary address. A bind
// address that is not loopback fails before any socket exists, with kind
// InvalidInput and kBindAddressNotLoopback.
std::expected<std::optional<BoundListeners>, common::IoError> try_bind_preferred(const BridgeConfig& config);

// Binds the first fallback port that can be bound on both addresses, whatever
// the others fail with, else a port the system chooses (chosen again, a few
// times, while the secondary address is in use on it); the error of that last
// attempt when it fails too. A failure of the secondary address other than
// one in use ends the search with that error. Meant to run after
// try_bind_preferred accepted the same address, so it does not check it again.
std::expected<BoundListeners, common::IoError> bind_fallback(const BridgeConfig& config);

// The second listener on `port`: none when there is no address or the machine
// has no such address (the bridge then serves on the primary address alone);
// an error when it is in use on the port (EADDRINUSE), when it fails otherwise
// (see SecondaryBindFailure), or when a bound socket cannot be made
// non-blocking. The address is not checked.
std::expected<std::optional<TcpListener>, common::IoError> bind_secondary_listener(
    const std::optional<boost::asio::ip::address>& address, std::uint16_t port);

}  // namespace bridge
