#include "bridge/startup/bridge.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/http/routed_application.h"
#include "bridge/registry/store.h"
#include "bridge/secrets/secrets.h"
#include "common/log.h"
#include "common/text.h"

namespace bridge {

namespace asio = boost::asio;
using common::IoError;
using tcp = asio::ip::tcp;

namespace {

// The server contexts of the process and their threads, made once and never
// destroyed: the threads run for the life of the process, and detached
// server tasks may still use the contexts while the process exits.
struct ProcessServerContexts {
  // Listening sockets and the servers' own bookkeeping, on one thread.
  std::unique_ptr<asio::io_context> accept_context;
  // Connections, spread over one context per processor, each run by one
  // thread: a request is read, answered and written on one thread, with no
  // wake-up of another.
  std::vector<std::unique_ptr<asio::io_context>> worker_contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  ServerContexts view;

  void stop_all() {
    accept_context->stop();
    for (auto& context : worker_contexts) context->stop();
    for (auto& thread : threads) thread.join();
  }
};

std::mutex contexts_mutex;
ProcessServerContexts* contexts_instance = nullptr;  // guarded by contexts_mutex

IoError error_of(const std::system_error& error) {
  if (error.code().category() == std::generic_category() || error.code().category() == std::system_category()) {
    return IoError::from_os(error.code().value());
  }
  return IoError::custom(common::IoErrorKind::Other, error.what());
}

void run_context(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the thread, and with it a share
      // of every listener's connections, down with it.
      common::write_log_line(std::string("[marl] bridge runtime worker error: ") + e.what());
    } catch (...) {
      common::write_log_line("[marl] bridge runtime worker error");
    }
  }
}

// Every connection holds a descriptor. The soft limit many sessions start
// with (1,024) would leave a burst of clients unserved, so the bridge takes
// all that the hard limit allows.
//
// The kernel grows a process's descriptor table by doubling it, and in a
// process with several threads every growth waits for an RCU grace period,
// during which no thread can accept a connection: a burst of clients would
// overflow the listen backlog while the table grows step by step. So the
// table is grown once, here, to what thousands of connections need.
void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr rlim_t kReservedTable = 16384;
  const rlim_t highest = std::min(limit.rlim_cur, kReservedTable) - 1;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (high >= 0) ::close(high);
  ::close(probe);
}

// Asks the servers to stop when the last copy of the handle goes, and stops
// the registry's store writes then: a request still being answered may keep
// a copy of the registry for a while, and with it a writer that would go on
// retrying in a folder its owner may already have removed. What the store
// does not hold yet gets its last write here, so that a registration already
// answered is not lost.
std::shared_ptr<std::stop_source> stop_source_closing_registry(registry::DocumentRegistry registry) {
  auto stop = http::stop_source_owned_until_released();
  std::stop_source* const source = stop.get();
  return std::shared_ptr<std::stop_source>(
      source, [stop = std::move(stop), registry = std::move(registry)](std::stop_source*) mutable {
        stop.reset();
        registry.stop_persisting();
      });
}

std::expected<ProcessServerContexts*, IoError> create_server_contexts() {
  raise_descriptor_limit();
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  auto made = std::make_unique<ProcessServerContexts>();
  try {
    made->accept_context = std::make_unique<asio::io_context>(1);
    for (unsigned i = 0; i < workers; ++i) made->worker_contexts.push_back(std::make_unique<asio::io_context>(1));
  } catch (const std::system_error& e) {
    return std::unexpected(error_of(e));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(IoError::custom(common::IoErrorKind::Other, e.what()));
  }
  made->view.accept_context = made->accept_context.get();
  made->guards.push_back(asio::make_work_guard(*made->accept_context));
  for (auto& context : made->worker_contexts) {
    made->view.connection_contexts.push_back(context.get());
    made->guards.push_back(asio::make_work_guard(*context));
  }
  try {
    made->threads.emplace_back([context = made->accept_context.get()] { run_context(*context); });
    for (auto& context : made->worker_contexts) {
      made->threads.emplace_back([context = context.get()] { run_context(*context); });
    }
  } catch (const std::system_error& e) {
    // With some threads missing, their contexts' connections would never be
    // served, and nothing would say so: stop those started and let the next
    // start try again.
    made->stop_all();
    return std::unexpected(error_of(e));
  }
  return made.release();
}

}  // namespace

std::string BridgeStartError::to_string() const {
  switch (error_case) {
    case Case::Listener:
      return "bridge listener failed: " + io.to_string();
    case Case::DiscoveryWrite:
      return "bridge discovery file write failed: " + common::display(file) + ": " + io.to_string();
    case Case::RandomSource:
      return "bridge random source failed: " + IoError::from_os(random_code).to_string();
  }
  return "bridge start failed";
}

std::string socket_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::expected<const ServerContexts*, IoError> process_server_contexts() {
  std::lock_guard lock(contexts_mutex);
  if (contexts_instance == nullptr) {
    auto made = create_server_contexts();
    if (!made) return std::unexpected(std::move(made.error()));
    contexts_instance = *made;
  }
  return &contexts_instance->view;
}

std::expected<void, IoError> spawn_serve_task(TcpListener listener, http::BridgeHttpState state,
                                              std::stop_token shutdown) {
  auto fail = [](IoError error) -> std::expected<void, IoError> {
    common::write_log_line("[marl] bridge server failed: " + error.to_string());
    return std::unexpected(std::move(error));
  };
  auto contexts = process_server_contexts();
  if (!contexts) return fail(std::move(contexts.error()));
  try {
    tcp::acceptor acceptor(*(*contexts)->accept_context);
    // Registers the already listening socket with the accepting context.
    if (auto adopted = adopt_into(std::move(listener), acceptor); !adopted) return fail(std::move(adopted.error()));
    http::ServerOptions options;
    options.connection_contexts = (*contexts)->connection_contexts;
    http::spawn_server(
        std::move(acceptor), http::routed_application(std::move(state)), std::move(shutdown),
        [](const http::ServeResult& result) {
          if (!result) common::write_log_line("[marl] bridge server failed: " + result.error().to_string());
        },
        std::move(options));
  } catch (const std::exception& e) {
    return fail(IoError::custom(common::IoErrorKind::Other, e.what()));
  }
  return {};
}

std::expected<BridgeHandle, BridgeStartError> serve_on_listeners(
    BoundListeners listeners, const std::filesystem::path& app_data_dir,
    std::shared_ptr<const http::BridgeAssetProvider> assets, runtime::BridgeRuntimeMetadata owner) {
  // Every early return below destroys `listeners`, which closes them.
  auto primary_address = listeners.primary.local_address();
  if (!primary_address) return std::unexpected(BridgeStartError::listener(std::move(primary_address.error())));
  std::vector<tcp::endpoint> addresses{*primary_address};
  if (listeners.secondary) {
    // An unreadable address still gets served; it is only not listed.
    if (auto secondary_address = listeners.secondary->local_address()) addresses.push_back(*secondary_address);
  }

  // A bridge that announces itself must be able to serve, so the server
  // contexts and their threads are made before anything is written.
  if (auto context = process_server_contexts(); !context) {
    common::write_log_line("[marl] bridge runtime could not be started: " + context.error().to_string());
    return std::unexpected(BridgeStartError::listener(std::move(context.error())));
  }

  auto registration_secret = random_secret();
  if (!registration_secret) return std::unexpected(BridgeStartError::random_source(registration_secret.error()));
  auto proxy_secret = random_secret();
  if (!proxy_secret) return std::unexpected(BridgeStartError::random_source(proxy_secret.error()));

  const std::uint16_t port = listeners.port;
  std::filesystem::path discovery_file = discovery::discovery_path(app_data_dir);
  auto record = discovery::DiscoveryRecord::create(port, *registration_secret, *proxy_secret,
                                                   runtime::unix_time_ms_now(), owner);
  if (auto written = discovery::persist_to(record, discovery_file); !written) {
    return std::unexpected(BridgeStartError::discovery_write(std::move(written.error()), discovery_file));
  }

  auto registry = registry::DocumentRegistry::load_or_create(registry_store::registry_store_path(app_data_dir));
  std::string base_url = http::loopback_base_url(port);
  auto state = http::BridgeHttpState::create(registry, std::move(*registration_secret), std::move(*proxy_secret),
                                             *primary_address, std::move(assets), std::move(owner));
  auto shutdown = stop_source_closing_registry(registry);

  auto primary_task = spawn_serve_task(std::move(listeners.primary), state, shutdown->get_token());
  bool serving = primary_task.has_value();
  if (listeners.secondary) {
    serving = spawn_serve_task(std::move(*listeners.secondary), state, shutdown->get_token()).has_value() || serving;
  }
  if (!serving) {
    // Each failure has been logged; a bridge without a single server task
    // must not pretend to own anything.
    return std::unexpected(BridgeStartError::listener(std::move(primary_task.error())));
  }

  for (const auto& address : addresses) common::write_log_line("[marl] bridge listening on http://" + socket_address_text(address));

  return BridgeHandle{
      .listening_addresses =
          std::make_shared<Guarded<std::vector<tcp::endpoint>>>(std::move(addresses)),
      .discovery_file = std::move(discovery_file),
      .record = std::move(record),
      .registry = std::move(registry),
      .base_url = std::make_shared<Guarded<std::string>>(std::move(base_url)),
      .state = std::move(state),
      .shutdown = shutdown,
      .shutdown_token = shutdown->get_token(),
  };
}

}  // namespace bridge
