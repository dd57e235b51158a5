// Starting the bridge on bound listeners: what it announces, what it logs,
// what it serves, and how it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/startup/binding.h"
#include "bridge/startup/bridge.h"
#include "bridge/startup/discovery.h"
#include "bridge/http/handlers.h"
#include "bridge/registry/store.h"
#include "bridge/runtime/runtime.h"
#include "support/loopback_support.h"
#include "support/private_network.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace loopback_test;
using bridge::BridgeConfig;
using bridge::BridgeHandle;
using bridge::BridgeStartError;

BridgeConfig config_on_free_ports(bool with_secondary) {
  BridgeConfig config;
  config.preferred_port = test_support::free_port();
  config.fallback_ports = {test_support::free_port()};
  if (!with_secondary) config.secondary_address.reset();
  config.reclaim_interval = std::chrono::milliseconds(100);
  return config;
}

// Throws instead of asserting because the function returns a value; an error and a taken port both
// count as failure.
bridge::BoundListeners bind_or_fail(const BridgeConfig& config) {
  auto bound = bridge::try_bind_preferred(config);
  if (!bound || !*bound) throw std::runtime_error("the test's free port could not be bound");
  return std::move(**bound);
}

// The bridge's assets are served from the given directory.
std::shared_ptr<const bridge::http::BridgeAssetProvider> assets_in(const fs::path& dir) {
  return std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(dir);
}

// The listeners are moved in, so the returned handle owns them; every bridge in these tests runs
// as the background helper.
std::expected<BridgeHandle, BridgeStartError> start(bridge::BoundListeners listeners, const fs::path& app_data_dir) {
  return bridge::serve_on_listeners(std::move(listeners), app_data_dir, assets_in(app_data_dir),
                                    bridge::runtime::background_helper_metadata());
}

// The port a /health answer reports, or 0.
std::uint16_t health_port(std::uint16_t port, const std::string& address) {
  // Returns 0 for no answer, for a status other than 200, or for a body that does not parse as a
  // health response.
  auto answer = get(port, "/health", address);
  if (!answer || status_of(*answer) != 200) return 0;
  auto health = json::from_text<bridge::http::HealthResponse>(body_of(*answer));
  return health ? health->port : 0;
}

// The shape of random_secret's output: 64 lower-case hex characters.
bool is_lower_hex_secret(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(BridgeStart, RealDefaultsListenOnTheWellKnownPort) {
  if (!test_support::in_private_network()) GTEST_SKIP() << test_support::kNeedsPrivateNetwork;
  // The real defaults bind the well-known port, so this test runs only where no other program can
  // hold it.
  auto bound = bridge::try_bind_preferred(BridgeConfig::defaults());
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  ASSERT_TRUE(*bound) << "9898 is taken inside this test's own network";
  // Read before the listeners are moved into the bridge.
  const bool has_secondary = (*bound)->secondary.has_value();
  test_support::TempDir dir;
  // Capturing starts before the bridge does, so its listening lines are caught.
  StderrCapture captured;
  auto handle = start(std::move(**bound), dir.path());
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();

  std::vector<std::string> expected{"[marl] bridge listening on http://127.0.0.1:9898"};
  if (has_secondary) expected.push_back("[marl] bridge listening on http://[::1]:9898");
  EXPECT_EQ(captured.lines_starting("[marl] bridge listening"), expected);
  EXPECT_EQ(handle->record.port, 9898);
  EXPECT_EQ(handle->base_url->get(), "http://127.0.0.1:9898");
  EXPECT_EQ(health_port(9898, "127.0.0.1"), 9898);
}

struct ListenerCase {
  const char* name;
  bool with_secondary;
};

class BridgeStartListeners : public testing::TestWithParam<ListenerCase> {};

TEST_P(BridgeStartListeners, LogsAndServesEveryListener) {
  const BridgeConfig config = config_on_free_ports(GetParam().with_secondary);
  auto listeners = bind_or_fail(config);
  // A machine without ::1 cannot run the two-address case, so that case is skipped rather than
  // failed.
  if (GetParam().with_secondary && !listeners.secondary) GTEST_SKIP() << "::1 cannot be bound here";
  const std::uint16_t port = listeners.port;
  test_support::TempDir dir;
  StderrCapture captured;
  auto handle = start(std::move(listeners), dir.path());
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();

  const std::string p = std::to_string(port);
  std::vector<std::string> expected{"[marl] bridge listening on http://127.0.0.1:" + p};
  std::vector<boost::asio::ip::tcp::endpoint> addresses{{boost::asio::ip::make_address("127.0.0.1"), port}};
  if (GetParam().with_secondary) {
    expected.push_back("[marl] bridge listening on http://[::1]:" + p);
    addresses.emplace_back(boost::asio::ip::make_address("::1"), port);
  }
  // Only the listening lines may carry the prefix: one line for each listener, with the first
  // address first.
  EXPECT_EQ(captured.lines_starting("[marl]"), expected);
  EXPECT_EQ(handle->listening_addresses->get(), addresses);
  EXPECT_EQ(health_port(port, "127.0.0.1"), port);
  if (GetParam().with_secondary) {
    EXPECT_EQ(health_port(port, "::1"), port);
  } else {
    // With no second listener, nothing answers on ::1 at all.
    EXPECT_FALSE(accepts_connections(port, "::1"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeStartListeners,
                         testing::Values(ListenerCase{"BothAddresses", true}, ListenerCase{"PrimaryOnly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeStart, DiscoveryFileAnnouncesThisRun) {
  const BridgeConfig config = config_on_free_ports(false);
  auto listeners = bind_or_fail(config);
  const std::uint16_t port = listeners.port;
  test_support::TempDir dir;
  // Taken before the start, so the recorded start time can be bounded on both sides.
  const auto before = bridge::runtime::unix_time_ms_now();
  auto handle = start(std::move(listeners), dir.path());
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();

  const fs::path file = dir.path() / "browser_bridge.json";
  EXPECT_EQ(handle->discovery_file, file);
  auto written = bridge::discovery::load_from(file);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*written, handle->record);
  EXPECT_EQ(written->version, 1u);
  EXPECT_EQ(written->port, port);
  EXPECT_EQ(written->process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GE(written->started_at_unix_ms, before);
  EXPECT_LE(written->started_at_unix_ms, bridge::runtime::unix_time_ms_now());
  EXPECT_EQ(written->owner, bridge::runtime::background_helper_metadata());
  EXPECT_TRUE(is_lower_hex_secret(written->registration_secret));
  EXPECT_TRUE(is_lower_hex_secret(written->proxy_secret));
  // The two secrets are drawn separately.
  EXPECT_NE(written->registration_secret, written->proxy_secret);
  // Only the owner may read or write the file, which holds both secrets.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The HTTP state checks requests against the secrets that were announced.
  EXPECT_EQ(handle->state.registration_secret, written->registration_secret);
  EXPECT_EQ(handle->state.proxy_secret, written->proxy_secret);
  EXPECT_EQ(handle->state.port, port);
  EXPECT_EQ(handle->base_url->get(), "http://127.0.0.1:" + std::to_string(port));
}

TEST(BridgeStart, EveryStartMakesNewSecretsButTokensStay) {
  test_support::TempDir dir;
  const fs::path note = dir.path() / "note.md";
  test_support::write_file(note, "# Note\n");
  const fs::path app_data = dir.path() / "app";

  std::string first_secret;
  std::string first_token;
  {
    // The first bridge is gone at the end of this block, before the second one starts on the same
    // app data directory.
    auto handle = start(bind_or_fail(config_on_free_ports(false)), app_data);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    auto registered = handle->registry.register_markdown_path_with_asset_root(note, std::nullopt);
    ASSERT_TRUE(registered.has_value());
    first_secret = handle->record.proxy_secret;
    first_token = registered->token;
  }
  auto handle = start(bind_or_fail(config_on_free_ports(false)), app_data);
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  auto registered = handle->registry.register_markdown_path_with_asset_root(note, std::nullopt);
  ASSERT_TRUE(registered.has_value());
  // The proxy secret is new on each start while the note's token is not, so the token does not
  // depend on the proxy secret.
  EXPECT_NE(handle->record.proxy_secret, first_secret);
  EXPECT_EQ(registered->token, first_token);
}

struct DiscoveryFailureCase {
  const char* name;
  // Makes the app-data directory unusable for the discovery file; returns it.
  fs::path (*prepare)(const fs::path& root);
};

class BridgeStartDiscoveryFailure : public testing::TestWithParam<DiscoveryFailureCase> {};

TEST_P(BridgeStartDiscoveryFailure, FailsAndFreesThePort) {
  test_support::TempDir dir;
  // prepare returns the directory the bridge is then given as its app data.
  const fs::path app_data = GetParam().prepare(dir.path());
  const BridgeConfig config = config_on_free_ports(false);
  auto listeners = bind_or_fail(config);
  auto handle = start(std::move(listeners), app_data);
  ASSERT_FALSE(handle.has_value());
  // The failure comes from the discovery write, not from binding, which succeeded.
  EXPECT_EQ(handle.error().error_case, BridgeStartError::Case::DiscoveryWrite) << handle.error().to_string();
  // The error of the write alone would not say which file it was.
  EXPECT_EQ(handle.error().to_string(), "bridge discovery file write failed: " +
                                            (app_data / "browser_bridge.json").string() + ": " +
                                            handle.error().io.to_string());
  // The registry is not loaded, and the listeners are closed.
  EXPECT_FALSE(fs::exists(app_data / "document_registry.json"));
  // No connection is accepted, and the preferred port can be bound again, so the failed start
  // closed its listeners.
  EXPECT_FALSE(accepts_connections(config.preferred_port));
  auto again = bridge::try_bind_preferred(config);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeStartDiscoveryFailure,
    testing::Values(DiscoveryFailureCase{"DirectoryUnderAFile",
                                         [](const fs::path& root) {
                                           // A regular file where a directory is needed makes the
                                           // app data directory impossible to create.
                                           test_support::write_file(root / "file", "x");
                                           return root / "file" / "app";
                                         }},
                    DiscoveryFailureCase{"DiscoveryPathIsADirectory",
                                         [](const fs::path& root) {
                                           // A directory at the discovery file's name cannot be
                                           // written as a file; the entry inside also keeps that
                                           // directory from being empty.
                                           fs::create_directories(root / "browser_bridge.json" / "inside");
                                           return root;
                                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener the runtime cannot take (its descriptor does not exist) is
// reported on standard error in the server's own words, and nothing else is.
TEST(BridgeStart, AListenerThatCannotBeRegisteredIsReported) {
  test_support::TempDir dir;
  auto handle = start(bind_or_fail(config_on_free_ports(false)), dir.path());
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  // Capturing starts after the bridge's own start, so only the failed spawn's line is seen.
  StderrCapture captured;
  auto spawned = bridge::spawn_serve_task(bridge::TcpListener(1 << 20, AF_INET), handle->state,
                                          handle->shutdown_token);
  ASSERT_FALSE(spawned.has_value());
  // An empty prefix matches every captured line, so the failure message is the only line written.
  EXPECT_EQ(captured.lines_starting(""),
            std::vector<std::string>{"[marl] bridge server failed: " + spawned.error().to_string()});
  // The message carries the system's error code.
  EXPECT_NE(spawned.error().to_string().find("(os error "), std::string::npos) << spawned.error().to_string();
  // The bridge's own listener is not affected.
  EXPECT_EQ(health_port(handle->record.port, "127.0.0.1"), handle->record.port);
}

// A request still being answered may hold the bridge's state after its
// handle is gone, and with it the registry. Its store is written no more for
// all that: a registration that the store could not take yet gets one last
// write as the handle goes, and once its folder is removed no write is tried
// and nothing is said.
TEST(BridgeStart, NothingOfTheBridgeWritesOnceItsHandleIsGone) {
  test_support::TempDir dir;
  const fs::path note = dir / "note.md";
  test_support::write_file(note, "# Note\n");
  const fs::path app_data = dir / "app";
  const fs::path store = app_data / "document_registry.json";
  // Holds a copy of the HTTP state beyond the handle's life, as a request still being answered
  // would.
  std::optional<bridge::http::BridgeHttpState> still_answering;
  std::string token;
  {
    // Swallows the messages of the failing writes.
    StderrCapture quiet;
    auto handle = start(bind_or_fail(config_on_free_ports(false)), app_data);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    still_answering = handle->state;
    // A directory at the store's name: every write fails and is tried again.
    fs::remove(store);
    fs::create_directory(store);
    auto registered = handle->registry.register_markdown_path_with_asset_root(note, std::nullopt);
    ASSERT_TRUE(registered.has_value());
    token = registered->token;
    // No write can succeed while the directory is in the way, so the 300 ms wait ends without the
    // entry persisted.
    EXPECT_FALSE(handle->registry.wait_persisted(registered->store_ticket, std::chrono::milliseconds(300)));
    // The store could be written now, well before the next try is due.
    fs::remove(store);
  }
  // The file now exists and holds the token, so the handle's destruction made the final write.
  EXPECT_NE(test_support::read_file(store).find(token), std::string::npos) << "the registration was not written";

  // The checks below look for both signs of a later write: a log line, and the folder coming back.
  fs::remove_all(app_data);
  StderrCapture captured;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past two retry pauses
  EXPECT_EQ(captured.lines_starting("[marl]"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(app_data));
}

// A process may exit while the server threads, which are never joined, are
// still taking connections and answering them: nothing they use may be
// destroyed by the exit handlers. What goes wrong then shows as a
// sanitizer's report (or a crash) in a helper that starts a bridge and
// exits at once, so the exit is repeated a few times.
TEST(BridgeStart, AProcessMayExitWhileItsServersRun) {
  test_support::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    // Each round runs a helper process that starts a bridge and exits; a non-zero status is
    // reported with the round number and the helper's standard error.
    const auto result = test_support::run_process(MARL_BRIDGE_TEST_HELPER, {"exit", dir.path().string()}, {});
    ASSERT_EQ(result.exit_status, 0) << "round " << round << ":\n" << result.err;
  }
}

// The two ways a bridge is stopped: destroying its handle, or requesting a stop through its
// shutdown value.
enum class StopBy { DroppingTheHandle, SettingTheValue };

class BridgeStartStop : public testing::TestWithParam<StopBy> {};

TEST_P(BridgeStartStop, OpenRequestsFinishThenServingEnds) {
  const BridgeConfig config = config_on_free_ports(false);
  test_support::TempDir dir;
  auto handle = start(bind_or_fail(config), dir.path());
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  const std::uint16_t port = handle->record.port;

  // A registration whose body is still on its way when the stop comes.
  const std::string body = R"({"registrationSecret":"wrong","path":"/nowhere.md"})";
  const std::string head = "POST /api/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The headers and the first ten bytes of the body are sent, so the request is still open when
  // the stop comes.
  const std::string first = head + body.substr(0, 10);
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  // Gives the server time to accept the connection and read the headers before the stop.
  std::this_thread::sleep_for(200ms);

  // Moved into an optional so the handle can be destroyed at a chosen moment.
  std::optional<BridgeHandle> kept(std::move(*handle));
  if (GetParam() == StopBy::DroppingTheHandle) kept.reset();
  else kept->shutdown->request_stop();

  // Once the stop takes hold, new connections are refused, while this connection stays open.
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
  const std::string rest = body.substr(10);
  // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE.
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buffer[4096];
  // Reads until the server closes the connection.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  // A 403 for the wrong registration secret shows the request was still handled in full after the
  // stop.
  EXPECT_EQ(status_of(answer), 403) << answer;
  std::string lowered = answer;
  // Lower-cased because header names are compared without regard to case.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(lowered.find("connection: close"), std::string::npos) << answer;
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeStartStop, testing::Values(StopBy::DroppingTheHandle, StopBy::SettingTheValue),
                         [](const auto& info) {
                           // Readable names for the two parameter values in the test output.
                           return std::string(info.param == StopBy::DroppingTheHandle ? "DroppingTheHandle"
                                                                                      : "SettingTheValue");
                         });

}  // namespace
