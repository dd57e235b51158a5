// Whole connections: the input is the raw bytes a client sends to the bridge,
// read and answered by the real server (its HTTP parser, limits, routes and
// handlers together) on a loopback listener inside this process. The bridge
// has one Markdown document and one CSV table registered under fixed tokens,
// so that inputs can reach the document routes.
//
// Per input: connect, send the bytes, end the sending side, read until the
// server closes. The server must close (a connection whose client has
// finished cannot be kept open), and whatever it answered must be HTTP.
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/http/assets.h"
#include "bridge/http/routed_application.h"
#include "bridge/http/transport/server.h"
#include "bridge/http/state.h"
#include "bridge/registry/registry.h"
#include "bridge/registry/store.h"
#include "bridge/runtime/runtime.h"
#include "common/loopback_socket.h"
#include "fuzz_support.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Fixed, so that the seed requests can name them.
constexpr std::string_view kRegistrationSecret = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kProxySecret = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kTokenSecret = "3333333333333333333333333333333333333333333333333333333333333333";
constexpr std::string_view kNoteToken = "fuzzNoteToken001";
constexpr std::string_view kTableToken = "fuzzTableToken01";

// A server that has stopped answering holds the connection this long before
// the input counts as a failure.
constexpr std::chrono::seconds kCloseWait{5};
// Only the start of an answer is checked; the rest is read and dropped.
constexpr std::size_t kKeptAnswer = 64;

bridge::registry_store::StoredEntry stored(std::string_view token, const fuzz::ScratchDir& scratch,
                                           const std::string& name, bridge::registry::DocumentKind kind) {
  const std::string notes = (scratch.path() / "notes").native();
  return bridge::registry_store::StoredEntry{std::string(token), notes + "/" + name, notes,
                                             bridge::registry_store::LenientKind{kind}, name, "notes/" + name, 0};
}

// The bridge's files; removed when the process ends.
const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir instance;
  return instance;
}

class Bridge {
 public:
  Bridge() {
    scratch_.write("notes/today.md", "# Today\n\nSee [[Other note]], [the table](data.csv) and ![a picture](pic.png).\n");
    scratch_.write("notes/Other note.md", "# Other note\n");
    scratch_.write("notes/data.csv", "name,count\nalpha,1\n");
    scratch_.write("notes/pic.png", std::string("\x89PNG\r\n\x1a\n", 8));
    scratch_.write("app/index.html", "<!doctype html><html><head><title>Marl</title></head><body></body></html>");
    scratch_.write("app/assets/app.js", "export {};\n");
    scratch_.write("app/vite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // The opener must fail at once instead of starting a desktop program.
    std::filesystem::create_directories(scratch_.path() / "bin");
    ::setenv("PATH", (scratch_.path() / "bin").c_str(), 1);

    // The registry as start-up makes it: from its store.
    const auto store_path = scratch_.path() / "data" / "document_registry.json";
    bridge::registry_store::RegistryStoreFile store{1, std::string(kTokenSecret), {}};
    store.entries.push_back(stored(kNoteToken, scratch_, "today.md", bridge::registry::DocumentKind::Markdown));
    store.entries.push_back(stored(kTableToken, scratch_, "data.csv", bridge::registry::DocumentKind::Csv));
    fuzz::check(bridge::registry_store::persist_to(store, store_path).has_value(), "the store can be written");
    auto registry = bridge::registry::DocumentRegistry::load_or_create(store_path);
    fuzz::check(registry.size() == 2, "the stored documents are registered");

    tcp::acceptor acceptor(context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto state = bridge::http::BridgeHttpState::create(
        std::move(registry), std::string(kRegistrationSecret), std::string(kProxySecret), acceptor.local_endpoint(),
        std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(scratch_.path() / "app"),
        bridge::runtime::background_helper_metadata());
    // Two connection contexts of a thread each, as the bridge runs them.
    bridge::http::ServerOptions options;
    for (auto& context : connection_contexts_) options.connection_contexts.push_back(&context);
    bridge::http::spawn_server(std::move(acceptor), bridge::http::routed_application(std::move(state)),
                               stop_.get_token(), {}, std::move(options));
    threads_.emplace_back([this] { context_.run(); });
    for (auto& context : connection_contexts_) {
      threads_.emplace_back([&context, guard = asio::make_work_guard(context)] { context.run(); });
    }
  }

  std::uint16_t port() const { return port_; }

 private:
  const fuzz::ScratchDir& scratch_ = scratch();
  asio::io_context context_;
  std::array<asio::io_context, 2> connection_contexts_{asio::io_context(1), asio::io_context(1)};
  std::stop_source stop_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// The bridge serves until the process ends, as a real one does. It is never
// torn down: its threads stay in their wait while the process exits, so
// the leak check at exit still sees what they hold (OpenSSL keeps state per
// thread, which a thread joined under libFuzzer's exit leaves unfreed).
Bridge& bridge_under_test() {
  static Bridge* const instance = new Bridge;
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto socket = common::connect_loopback(bridge_under_test().port(), std::chrono::seconds(2));
  fuzz::check(socket.has_value(), "the bridge accepts a connection");
  fuzz::check(common::set_read_timeout(*socket, kCloseWait).has_value() &&
                  common::set_write_timeout(*socket, kCloseWait).has_value(),
              "the client's time-outs can be set");
  // The server may answer and close before it has read everything (a bad
  // head, a body over the limit): then the rest cannot be sent, which is fine.
  (void)common::send_all(*socket, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(socket->get(), SHUT_WR);

  std::string answer;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::recv(socket->get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      if (answer.size() < kKeptAnswer) answer.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(n), kKeptAnswer));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    fuzz::check(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK),
                "the server closes a connection whose client has finished sending");
    break;  // closed, or reset after an answer to a request it did not read
  }
  // A reset may cut an answer short; what did arrive must still be HTTP.
  constexpr std::string_view kStatusLineStart = "HTTP/1.";
  if (!answer.empty()) {
    fuzz::check(answer.size() >= kStatusLineStart.size() ? answer.starts_with(kStatusLineStart)
                                                         : kStatusLineStart.starts_with(answer),
                "an answer is HTTP");
  }
  return 0;
}
