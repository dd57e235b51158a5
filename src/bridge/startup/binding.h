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

// Binds the preferred port. No value (not an error) when the port is in use on
// the bind address. A bind address that is not loopback fails before any
// socket exists, with kind InvalidInput and kBindAddressNotLoopback.
std::expected<std::optional<BoundListeners>, common::IoError> try_bind_preferred(const BridgeConfig& config);

// Binds the first fallback port that can be bound, whatever the others fail
// with, else a port the system chooses; the error of that last attempt when it
// fails too. Meant to run after try_bind_preferred accepted the same address,
// so it does not check it again.
std::expected<BoundListeners, common::IoError> bind_fallback(const BridgeConfig& config);

// The second listener on `port`: none when there is no address or it cannot be
// bound (the bridge then serves on the primary address alone); an error only
// when a bound socket cannot be made non-blocking. The address is not checked.
std::expected<std::optional<TcpListener>, common::IoError> bind_secondary_listener(
    const std::optional<boost::asio::ip::address>& address, std::uint16_t port);

}  // namespace bridge
