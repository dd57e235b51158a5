// A bridge HTTP server on a loopback ephemeral port inside the test process,
// with a small runtime of its own, and clients that talk to it: a Beast
// client for well-formed requests and a raw socket for everything else.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/http/application.h"
#include "bridge/http/transport/server.h"
#include "bridge/http/state.h"
#include "support/support.h"

namespace http_test {

inline constexpr std::string_view kRegistrationSecret =
    "1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr std::string_view kProxySecret = "2222222222222222222222222222222222222222222222222222222222222222";
inline constexpr std::string_view kTokenSecret = "3333333333333333333333333333333333333333333333333333333333333333";

struct Reply {
  int status = 0;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names lower-cased
  std::string body;

  // The first header of that name, or none.
  std::optional<std::string> header(std::string_view name) const;
  // Header names in order, without the framing and date headers.
  std::vector<std::string> own_header_names() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct BridgeOptions {
  std::optional<std::filesystem::path> store_path;
  std::filesystem::path asset_dir;  // empty: a fresh directory of the fixture
  bridge::http::ServerOptions server;
  std::string address = "127.0.0.1";
  // Connections run on this many contexts of one thread each, as in the
  // bridge's runtime.
  int connection_threads = 2;
  // What answers the requests; none: the bridge's routes on the fixture's
  // state.
  std::shared_ptr<const bridge::http::Application> application;
};

// A running server. Stops gracefully when destroyed.
class TestBridge {
 public:
  explicit TestBridge(BridgeOptions options = {});
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  unsigned short port() const { return port_; }
  const bridge::http::BridgeHttpState& state() const { return state_; }
  bridge::registry::DocumentRegistry& registry() { return state_.registry; }
  const std::filesystem::path& asset_dir() const { return asset_dir_; }
  const std::filesystem::path& scratch() const { return scratch_.path(); }

  // One request on a fresh connection.
  Reply request(std::string_view method, std::string_view target, std::string body = {}, Headers headers = {}) const;
  Reply post_json(std::string_view target, std::string body, Headers headers = {}) const;

  // Registers a file through the registry (not HTTP) and gives its token.
  std::string register_file(const std::filesystem::path& path,
                            const std::optional<std::filesystem::path>& asset_root = std::nullopt);

  // Stops serving; answers once the server has ended (false on a time-out).
  bool stop(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  test_support::TempDir scratch_;
  std::filesystem::path asset_dir_;
  boost::asio::io_context context_;
  std::vector<std::unique_ptr<boost::asio::io_context>> connection_contexts_;
  std::vector<std::thread> threads_;
  bridge::http::BridgeHttpState state_;
  std::stop_source stop_;
  std::promise<void> ended_;
  std::future<void> ended_future_;
  unsigned short port_ = 0;
  bool stopped_ = false;
};

// How a connection ended, as its peer saw it.
enum class Ending { Open, Closed, Reset };

// A blocking connection for raw bytes.
class RawConnection {
 public:
  // A receive buffer of `receive_buffer` bytes (0: the system's own, which
  // grows as the reader keeps up) lets a reader that stops stall the
  // server sooner.
  explicit RawConnection(unsigned short port, const std::string& address = "127.0.0.1", int receive_buffer = 0);
  void send(std::string_view bytes);
  // Reads one response (Beast parser); none when the peer closed first.
  // Gives up (none) when the whole reply has not arrived within `wait`.
  std::optional<Reply> read_reply(bool head = false, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Whether bytes arrive within `wait`, without reading them.
  bool readable_within(std::chrono::milliseconds wait);
  // True when the peer closes the connection within `wait` (reading and
  // dropping whatever arrives until then).
  bool closed_within(std::chrono::milliseconds wait);
  // The same, telling an orderly close from a reset.
  Ending ending_within(std::chrono::milliseconds wait);
  // Reads at most `bytes` every `every` (dropping them) for `how_long`, as
  // a slow but steady reader does; how the connection ended meanwhile, and
  // in `taken` how many bytes arrived.
  Ending read_slowly(std::size_t bytes, std::chrono::milliseconds every, std::chrono::milliseconds how_long,
                     std::size_t& taken);

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

// The memory the process holds (resident set), in bytes.
std::size_t resident_bytes();

// Under a sanitizer the resident set counts the sanitizer's own shadow
// memory too, and says little of what the code under test holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryTells = false;
#else
inline constexpr bool kResidentMemoryTells = true;
#endif

}  // namespace http_test
