// The port-reclaim thread: a bridge that had to start on a fallback port
// keeps trying its preferred port, and once it has it serves there too and
// points the discovery file at it, so that clients find the usual port.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/startup/bridge.h"
#include "bridge/startup/config.h"
#include "bridge/startup/discovery.h"
#include "bridge/http/transport/server.h"
#include "bridge/http/state.h"

namespace bridge::reclaim {

// What the thread works with: copies of the handle's state, record and
// discovery path, the two values it shares with the handle, the token of
// the handle's shutdown, and the configuration.
struct ReclaimJob {
  http::BridgeHttpState state;
  std::stop_token shutdown;
  discovery::DiscoveryRecord record;
  std::filesystem::path discovery_file;
  std::shared_ptr<Guarded<std::vector<boost::asio::ip::tcp::endpoint>>> listening_addresses;
  std::shared_ptr<Guarded<std::string>> base_url;
  BridgeConfig config;
};

// The thread's body, started by BridgeHandle::reclaim_preferred_port: every `reclaim_interval` it checks the shutdown value
// and tries the preferred port; once bound, it serves the new listeners,
// extends the shared address list, replaces the base URL, rewrites the
// discovery file and logs "[marl] bridge took back its port {}". It returns
// when it has taken the port back or the bridge has been stopped.
void run_reclaim(ReclaimJob job);

}  // namespace bridge::reclaim
