/*
 * Starts the HTTP bridge on a free loopback port with its own threads and talks to it over raw TCP
 * sockets. TestBridge builds the shared state with fixed secrets and binds an acceptor to port 0
 * to learn the port. It then rebuilds the state with that endpoint and a directory asset provider,
 * and spawns the server on a main context plus optional per-connection contexts. Each request
 * opens a fresh RawConnection, writes a serialized Beast request and parses one response into a
 * Reply with lower-cased header names. RawConnection's timed reads run its private io_context and
 * cancel the socket once time is up. Bytes read past one response are kept for the next read.
 */
#include "bridge/http/test_harness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bridge/http/routed_application.h"
#include "bridge/runtime/runtime.h"

namespace http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lower-cases ASCII letters only and leaves every other byte as it is, so header names can be
// compared exactly.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Runs the context until `done` or the time is up; cancels the socket then.
bool run_until(asio::io_context& context, tcp::socket& socket, const bool& done, std::chrono::milliseconds wait) {
  // A context whose earlier run ended is stopped, and run_for would return at once without this
  // restart.
  context.restart();
  context.run_for(wait);
  if (done) return true;
  beast::error_code ignored;
  // Cancelling makes the pending operation finish with an error. The second, unbounded run lets
  // its handler execute before return, since that handler writes to the caller's locals by
  // reference.
  socket.cancel(ignored);
  context.restart();
  context.run();
  return false;
}

}  // namespace

// Returns the first match. Names are compared exactly, so callers pass lower case, the form
// read_reply stores.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Leaves out content-length, date and connection, so tests can check the order of the remaining
// headers.
std::vector<std::string> Reply::own_header_names() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) {
    if (k == "content-length" || k == "date" || k == "connection") continue;
    names.push_back(k);
  }
  return names;
}

// ---- raw connections -----------------------------------------------------------

RawConnection::RawConnection(unsigned short port, const std::string& address, int receive_buffer)
    : socket_(context_) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  socket_.open(endpoint.protocol());
  // A positive size is applied before connect, while the handshake has not yet run; zero or less
  // keeps the system default.
  if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  socket_.connect(endpoint);
}

void RawConnection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

std::optional<Reply> RawConnection::read_reply(bool head, std::chrono::milliseconds wait) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the parser's body limit to 64 MiB so large test bodies can be parsed.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response has no body even when content-length is set, so the parser is told to stop
  // after the header.
  if (head) parser.skip(true);
  beast::flat_buffer buffer;
  // Bytes left over from the previous read go in first, so a second pipelined response is parsed
  // from them.
  buffer.commit(asio::buffer_copy(buffer.prepare(pending_.size()), asio::buffer(pending_)));
  pending_.clear();
  bool done = false;
  beast::error_code result;
  bhttp::async_read(socket_, buffer, parser, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  // A timeout or any read error gives nullopt.
  if (!run_until(context_, socket_, done, wait) || result) return std::nullopt;
  // Bytes of a later response stay for the next read.
  pending_.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto message = parser.release();
  Reply reply;
  reply.status = static_cast<int>(message.result_int());
  reply.version = static_cast<int>(message.version());
  for (const auto& field : message) {
    // Names are stored lower-cased so header() and own_header_names compare them regardless of how
    // the server spelled them.
    reply.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(message.body());
  return reply;
}

bool RawConnection::readable_within(std::chrono::milliseconds wait) {
  // Bytes already buffered count as readable without touching the socket. Otherwise poll must
  // report exactly one ready descriptor, and a timeout or an error gives false.
  if (!pending_.empty()) return true;
  pollfd ready{socket_.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1;
}

bool RawConnection::closed_within(std::chrono::milliseconds wait) { return ending_within(wait) != Ending::Open; }

// Reads and discards incoming data until the deadline. EOF gives Closed, any other error gives
// Reset, and running out of time gives Open.
Ending RawConnection::ending_within(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<char, 4096> chunk{};
  while (std::chrono::steady_clock::now() < deadline) {
    bool done = false;
    beast::error_code result;
    socket_.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Near the deadline the remaining time can round to zero or below, so each round waits at
    // least 1 ms.
    if (!run_until(context_, socket_, done, std::max(left, std::chrono::milliseconds(1)))) return Ending::Open;
    if (result == asio::error::eof) return Ending::Closed;
    if (result) return Ending::Reset;
  }
  return Ending::Open;
}

// Acts as a slow reader. After each sleep of `every`, it takes at most `bytes` without blocking
// and adds them to `taken`, until `how_long` passes.
Ending RawConnection::read_slowly(std::size_t bytes, std::chrono::milliseconds every,
                                  std::chrono::milliseconds how_long, std::size_t& taken) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  std::vector<char> chunk(bytes);
  taken = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(every);
    const ssize_t got = ::recv(socket_.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got == 0) return Ending::Closed;
    // EAGAIN or EWOULDBLOCK only means nothing has arrived yet.
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Ending::Reset;
    if (got > 0) taken += static_cast<std::size_t>(got);
    // A reset is told at once, not after all that arrived before it is read.
    pollfd state{socket_.native_handle(), 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & POLLERR)) return Ending::Reset;
  }
  return Ending::Open;
}

// ---- the server under test ---------------------------------------------------------

TestBridge::TestBridge(BridgeOptions options)
    : state_(bridge::http::BridgeHttpState{
          bridge::registry::DocumentRegistry(std::string(kTokenSecret), options.store_path),
          std::string(kRegistrationSecret),
          std::string(kProxySecret),
          {},
          nullptr,
          bridge::runtime::background_helper_metadata(),
          0}),
      ended_future_(ended_.get_future()) {
  // With no asset directory given, the app lives in scratch/app, created here so the provider's
  // root exists.
  asset_dir_ = options.asset_dir.empty() ? scratch_.path() / "app" : options.asset_dir;
  std::filesystem::create_directories(asset_dir_);

  tcp::acceptor acceptor(context_);
  // Port 0 lets the system choose a free port, which is read back from local_endpoint.
  const tcp::endpoint endpoint(asio::ip::make_address(options.address), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen(128);
  port_ = acceptor.local_endpoint().port();

  // Rebuilt now that the bound endpoint is known. The registry, secrets and owner come from the
  // first state.
  state_ = bridge::http::BridgeHttpState::create(
      state_.registry, state_.registration_secret, state_.proxy_secret, acceptor.local_endpoint(),
      std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(asset_dir_), state_.owner);

  // Each connection context has a concurrency hint of 1. The harness owns it, and the server only
  // gets its pointer, so the contexts outlive the server.
  for (int i = 0; i < options.connection_threads; ++i) {
    connection_contexts_.push_back(std::make_unique<asio::io_context>(1));
    options.server.connection_contexts.push_back(connection_contexts_.back().get());
  }
  // A given application replaces the routed one. The end callback fulfils the promise that stop()
  // waits on.
  bridge::http::spawn_server(
      std::move(acceptor),
      options.application ? std::move(options.application) : bridge::http::routed_application(state_),
      stop_.get_token(), [this](const bridge::http::ServeResult&) { ended_.set_value(); }, options.server);
  threads_.emplace_back([this] { context_.run(); });
  for (auto& context : connection_contexts_) {
    // The work guard keeps each connection context running while it has no connections, until the
    // destructor stops it.
    threads_.emplace_back([context = context.get(), guard = asio::make_work_guard(*context)] { context->run(); });
  }
}

TestBridge::~TestBridge() {
  // The contexts go only once the server has ended: before that, its
  // connections (and pool threads working for them) still use them. Work
  // left running takes longer under the sanitizers, never for ever.
  if (!stop(std::chrono::minutes(5))) {
    std::fprintf(stderr, "the server under test did not end within five minutes of its stop\n");
    std::abort();
  }
  // Only now, with the server ended, are the contexts stopped. Without stop, the guarded ones
  // would never return and join would block.
  context_.stop();
  for (auto& context : connection_contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

// The stop is requested once. Later calls only wait again, and the result tells whether the server
// ended within `wait`.
bool TestBridge::stop(std::chrono::milliseconds wait) {
  if (!stopped_) {
    stopped_ = true;
    stop_.request_stop();
  }
  return ended_future_.wait_for(wait) == std::future_status::ready;
}

Reply TestBridge::request(std::string_view method, std::string_view target, std::string body, Headers headers) const {
  bhttp::request<bhttp::string_body> message;
  message.method_string(method);
  message.target(target);
  message.version(11);
  bool has_host = false;
  // A Host header is added only when the caller gave none in any letter case. The caller's headers
  // are then inserted as given, duplicates included.
  for (const auto& [k, v] : headers) has_host = has_host || lower(k) == "host";
  if (!has_host) message.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  for (const auto& [k, v] : headers) message.insert(k, v);
  message.body() = std::move(body);
  // prepare_payload sets Content-Length. It runs for any non-empty body and always for POST and
  // PUT, so an empty POST still sends a length of 0, while a bodiless GET sends none.
  if (!message.body().empty() || method == "POST" || method == "PUT") message.prepare_payload();
  std::ostringstream text;
  text << message;

  // Each request uses a new connection, closed when it goes out of scope. A missing reply within
  // the default wait becomes an exception.
  RawConnection connection(port_);
  connection.send(text.str());
  auto reply = connection.read_reply(method == "HEAD");
  if (!reply) throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
  return *reply;
}

Reply TestBridge::post_json(std::string_view target, std::string body, Headers headers) const {
  // The JSON content type is appended after the caller's headers.
  headers.emplace_back("content-type", "application/json");
  return request("POST", target, std::move(body), std::move(headers));
}

std::string TestBridge::register_file(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& asset_root) {
  // Registers directly on the registry, without going through HTTP. A failure is thrown with the
  // name of its error case.
  auto registered = state_.registry.register_markdown_path_with_asset_root(path, asset_root);
  if (!registered) {
    throw std::runtime_error("registration failed: " +
                             std::string(bridge::registry::error_case_name(registered.error().error_case)));
  }
  // As a registration over HTTP does, once the store holds it.
  state_.registry.wait_persisted(registered->store_ticket, std::chrono::seconds(10));
  return registered->token;
}

// ---- environment --------------------------------------------------------------------

std::size_t resident_bytes() {
  // The second field of statm is resident pages, which are multiplied by the page size. If the
  // file cannot be read, both fields stay zero and the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}


}  // namespace http_test
