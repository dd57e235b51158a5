// Where the bridge listens. A plain value: the serve command builds a fresh
// one for every claim, and tests build their own with free high ports so they
// never meet a bridge that already runs on the well-known port.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/constants.h"

namespace bridge {

struct BridgeConfig {
  // The port links are made for; it stays the same across restarts so that
  // links handed out earlier keep working.
  std::uint16_t preferred_port = common::kLinkPort;
  // Tried in order when the preferred port is taken, before a port the system
  // chooses.
  std::vector<std::uint16_t> fallback_ports = {9899, 9900, 9901, 9902, 9903, 9904, 9905, 9906, 9907, 9908};
  // The primary listener's address; it must be a loopback address.
  boost::asio::ip::address bind_address = boost::asio::ip::address_v4::loopback();
  // A second listener on the same port, when this address can be bound.
  std::optional<boost::asio::ip::address> secondary_address = boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
  // The pause of the port-reclaim thread between its attempts.
  std::chrono::milliseconds reclaim_interval = std::chrono::seconds(5);

  // The defaults above, for call sites that want to say so.
  static BridgeConfig defaults() { return BridgeConfig{}; }
};

}  // namespace bridge
