#include "bridge/startup/reclaim.h"

#include <system_error>
#include <thread>
#include <utility>

#include "bridge/startup/binding.h"
#include "common/log.h"

namespace bridge {

std::expected<void, common::IoError> BridgeHandle::reclaim_preferred_port(BridgeConfig config) const {
  reclaim::ReclaimJob job{state, shutdown_token, record, discovery_file, listening_addresses, base_url, std::move(config)};
  try {
    std::thread(reclaim::run_reclaim, std::move(job)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(common::IoError::from_os(e.code().value()));
  }
  return {};
}

namespace reclaim {

void run_reclaim(ReclaimJob job) {
  for (;;) {
    std::this_thread::sleep_for(job.config.reclaim_interval);
    // A stopped bridge must not start serving again. Dropping the handle
    // counts as a stop too: new listeners would otherwise close at once
    // while the discovery file pointed at them.
    if (job.shutdown.stop_requested()) return;
    auto bound = try_bind_preferred(job.config);
    // Still taken, or failing some other way: try again next time, quietly.
    if (!bound || !*bound) continue;

    BoundListeners listeners = std::move(**bound);
    // A stop that came while binding: let the port go again.
    if (job.shutdown.stop_requested()) return;
    const std::uint16_t port = listeners.port;
    const http::BridgeHttpState state = job.state.on_port(port);

    std::vector<boost::asio::ip::tcp::endpoint> added;
    if (auto address = listeners.primary.local_address()) added.push_back(*address);
    (void)spawn_serve_task(std::move(listeners.primary), state, job.shutdown);
    if (listeners.secondary) {
      if (auto address = listeners.secondary->local_address()) added.push_back(*address);
      (void)spawn_serve_task(std::move(*listeners.secondary), state, job.shutdown);
    }

    // One mutex at a time: the address list, then the base URL.
    {
      std::lock_guard lock(job.listening_addresses->mutex);
      auto& addresses = job.listening_addresses->value;
      addresses.insert(addresses.end(), added.begin(), added.end());
    }
    {
      std::lock_guard lock(job.base_url->mutex);
      job.base_url->value = http::loopback_base_url(port);
    }

    job.record.port = port;
    if (auto written = discovery::persist_to(job.record, job.discovery_file); !written) {
      common::write_log_line("[marl] bridge discovery update failed: " + written.error().to_string());
    }
    common::write_log_line("[marl] bridge took back its port " + std::to_string(port));
    return;
  }
}

}  // namespace reclaim

}  // namespace bridge
