// Turning bound listeners into a running bridge: this run's secrets, the
// discovery file, the registry, one server task per listener on the
// process-wide server contexts and their threads, and the handle that keeps
// it all serving.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "bridge/http/assets.h"
#include "bridge/startup/config.h"
#include "bridge/startup/discovery.h"
#include "bridge/startup/listeners.h"
#include "bridge/http/transport/server.h"
#include "bridge/http/state.h"
#include "bridge/registry/registry.h"
#include "bridge/runtime/runtime.h"
#include "common/io_error.h"

namespace bridge {

// Why a start (or a claim) failed. The serve loop says why (once per
// distinct text) and tries again later.
struct BridgeStartError {
  enum class Case {
    Listener,        // a bind step failed, the primary address was unreadable, or nothing could be served
    DiscoveryWrite,  // the discovery file could not be written
    RandomSource,    // a secret could not be made
  };
  Case error_case = Case::Listener;
  common::IoError io;   // Listener and DiscoveryWrite
  int random_code = 0;  // RandomSource: the random source's error number
  // DiscoveryWrite: the discovery file, which the bare error does not name.
  std::filesystem::path file;

  static BridgeStartError listener(common::IoError error) { return {Case::Listener, std::move(error), 0, {}}; }
  static BridgeStartError discovery_write(common::IoError error, std::filesystem::path discovery_file) {
    return {Case::DiscoveryWrite, std::move(error), 0, std::move(discovery_file)};
  }
  static BridgeStartError random_source(int code) { return {Case::RandomSource, {}, code, {}}; }

  std::string to_string() const;
};

// A value shared between the handle and the port-reclaim thread, behind its
// own mutex.
template <class T>
struct Guarded {
  explicit Guarded(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;

  T get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

// The running bridge of this process. It serves for as long as the handle
// lives: destroying it (or calling shutdown->request_stop()) stops every
// server task, lets open requests finish and closes the listeners.
struct BridgeHandle {
  // Where the bridge listens; the port-reclaim thread appends to it.
  std::shared_ptr<Guarded<std::vector<boost::asio::ip::tcp::endpoint>>> listening_addresses;
  std::filesystem::path discovery_file;
  // The record written at start-up; a later reclaim does not change it.
  discovery::DiscoveryRecord record;
  registry::DocumentRegistry registry;
  // "http://127.0.0.1:<port>"; the port-reclaim thread replaces it.
  std::shared_ptr<Guarded<std::string>> base_url;
  // The HTTP state of the start-up listeners.
  http::BridgeHttpState state;
  // Asks for the stop when the last copy of the handle goes away.
  std::shared_ptr<std::stop_source> shutdown;
  std::stop_token shutdown_token;

  // Starts the port-reclaim thread (reclaim.h) for a bridge that started on
  // a fallback port, with copies of what it shares, and returns at once. An
  // error means the thread could not be started; the bridge keeps serving
  // where it is.
  std::expected<void, common::IoError> reclaim_preferred_port(BridgeConfig config) const;
};

// Starts the bridge on `listeners`: secrets, discovery file in
// `app_data_dir`, registry store beside it, a server task per listener, and
// one "[marl] bridge listening on http://{}" line per listed address. On
// failure the listeners are closed.
std::expected<BridgeHandle, BridgeStartError> serve_on_listeners(
    BoundListeners listeners, const std::filesystem::path& app_data_dir,
    std::shared_ptr<const http::BridgeAssetProvider> assets, runtime::BridgeRuntimeMetadata owner);

// The contexts of the process-wide server threads: one for the listeners and one per
// processor for connections, each run by a thread of its own.
struct ServerContexts {
  boost::asio::io_context* accept_context = nullptr;
  std::vector<boost::asio::io_context*> connection_contexts;
};

// The process-wide server contexts, made on first use and kept for the life of the
// process; making it also raises the process's soft descriptor limit to its
// hard limit. An error when its threads cannot be started; a later call
// tries again.
std::expected<const ServerContexts*, common::IoError> process_server_contexts();

// Serves `listener` with `state` on the process-wide server contexts until
// `shutdown` is asked for, and returns at once. When the contexts' threads
// cannot be started or the socket cannot be registered with the accepting
// context, "[marl] bridge server failed: {}"
// is logged, the listener closed and the error returned.
std::expected<void, common::IoError> spawn_serve_task(TcpListener listener, http::BridgeHttpState state,
                                                      std::stop_token shutdown);

// "127.0.0.1:9898", "[::1]:9898".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);


}  // namespace bridge
