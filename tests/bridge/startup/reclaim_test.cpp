// A bridge that started on a fallback port takes its preferred port back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/startup/bridge.h"
#include "bridge/startup/discovery.h"
#include "bridge/http/handlers.h"
#include "bridge/ownership/claim.h"
#include "bridge/runtime/runtime.h"
#include "support/loopback_support.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace loopback_test;
using bridge::BridgeConfig;
using bridge::BridgeHandle;
using endpoint = boost::asio::ip::tcp::endpoint;

// The reclaim retry interval; the tests sleep six intervals (300 ms) to give the bridge several
// attempts.
constexpr auto kInterval = std::chrono::milliseconds(50);

// The preferred port is held by a plain socket and the first fallback port
// too, so a claim lands on the second fallback port.
class Reclaim : public testing::Test {
 protected:
  // Three free ports are picked, then the preferred port and the first fallback are occupied, so
  // `claim()` can only land on `fallback_ports[1]`. The assertions stop the test if either port
  // cannot be held.
  void SetUp() override {
    config.preferred_port = test_support::free_port();
    config.fallback_ports = {test_support::free_port(), test_support::free_port()};
    config.reclaim_interval = kInterval;
    // The holders live in `optional` members so a test can release a port at a chosen moment.
    preferred_holder.emplace(config.preferred_port);
    fallback_holder.emplace(config.fallback_ports[0]);
    ASSERT_TRUE(preferred_holder->holding());
    ASSERT_TRUE(fallback_holder->holding());
  }

  // Uses the temporary directory both as the data directory and as the asset directory. A failed
  // claim becomes an exception that fails the test, and `std::get` throws if the result is not
  // `Claimed`.
  BridgeHandle claim() {
    auto claimed = bridge::ownership::try_claim_ownership(
        dir.path(), config, std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(dir.path()),
        bridge::runtime::background_helper_metadata());
    if (!claimed) throw std::runtime_error(claimed.error().to_string());
    return std::move(std::get<bridge::ownership::Claimed>(*claimed).handle);
  }

  // Returns 0 when the file cannot be read, which never equals a real port, so the comparisons
  // then fail.
  std::uint16_t discovery_port() const {
    auto record = bridge::discovery::load_from(dir.path() / "browser_bridge.json");
    return record ? record->port : 0;
  }

  // The exact line expected once when the preferred port is retaken.
  std::string took_back_line() const { return "[marl] bridge took back its port " + std::to_string(config.preferred_port); }

  test_support::TempDir dir;
  BridgeConfig config;
  std::optional<PortHolder> preferred_holder;
  std::optional<PortHolder> fallback_holder;
};

// Returns the port that `/health` reports on the given port and address, or 0 when the request
// fails, the status is not 200 or the body does not parse.
std::uint16_t health_port(std::uint16_t port, const std::string& address) {
  auto answer = get(port, "/health", address);
  if (!answer || status_of(*answer) != 200) return 0;
  auto health = json::from_text<bridge::http::HealthResponse>(body_of(*answer));
  return health ? health->port : 0;
}

TEST_F(Reclaim, TakesThePreferredPortBackOnceItIsFree) {
  StderrCapture captured;
  BridgeHandle handle = claim();
  const std::uint16_t fallback = config.fallback_ports[1];
  const std::uint16_t preferred = config.preferred_port;
  // The preferred port and the first fallback are held, so start-up lands on the second fallback.
  ASSERT_EQ(handle.record.port, fallback);
  EXPECT_EQ(discovery_port(), fallback);
  const auto started = bridge::discovery::load_from(handle.discovery_file);
  ASSERT_TRUE(started.has_value());
  const bool has_secondary = handle.listening_addresses->get().size() == 2;

  // While the port stays taken the thread keeps trying, silently.
  std::this_thread::sleep_for(kInterval * 6);
  EXPECT_EQ(discovery_port(), fallback);
  EXPECT_EQ(handle.base_url->get(), "http://127.0.0.1:" + std::to_string(fallback));
  EXPECT_TRUE(captured.lines_starting("[marl] bridge took back").empty());

  // Freeing the preferred port is what lets the next retry succeed.
  preferred_holder->release();
  // `eventually` polls until the took-back line appears or it gives up.
  ASSERT_TRUE(eventually([&] { return !captured.lines_starting("[marl] bridge took back").empty(); }));
  EXPECT_EQ(captured.lines_starting("[marl] bridge took back"), std::vector<std::string>{took_back_line()});
  // Neither a failed discovery update nor extra listening lines may appear.
  EXPECT_TRUE(captured.lines_starting("[marl] bridge discovery update failed").empty());
  // No listening lines for the new listeners.
  EXPECT_EQ(captured.lines_starting("[marl] bridge listening").size(), has_secondary ? 2u : 1u);

  // The file names the preferred port and keeps everything else.
  auto rewritten = bridge::discovery::load_from(handle.discovery_file);
  ASSERT_TRUE(rewritten.has_value());
  // Only the port may change: secrets, process id, start time and owner stay as written at
  // start-up.
  auto expected_record = *started;
  expected_record.port = preferred;
  EXPECT_EQ(*rewritten, expected_record);

  EXPECT_EQ(handle.base_url->get(), "http://127.0.0.1:" + std::to_string(preferred));
  const auto loopback4 = boost::asio::ip::make_address("127.0.0.1");
  const auto loopback6 = boost::asio::ip::make_address("::1");
  // The start-up listeners keep their place first and the preferred-port listeners are appended,
  // IPv4 before IPv6.
  std::vector<endpoint> addresses{{loopback4, fallback}};
  if (has_secondary) addresses.emplace_back(loopback6, fallback);
  addresses.emplace_back(loopback4, preferred);
  if (has_secondary) addresses.emplace_back(loopback6, preferred);
  EXPECT_EQ(handle.listening_addresses->get(), addresses);

  // Both ports serve, each with its own port in the answers; the handle
  // still describes the start-up port.
  EXPECT_EQ(health_port(fallback, "127.0.0.1"), fallback);
  EXPECT_EQ(health_port(preferred, "127.0.0.1"), preferred);
  if (has_secondary) {
    EXPECT_EQ(health_port(preferred, "::1"), preferred);
  }
  // `state` and `record` are not updated by the reclaim; only the shared `base_url`, the listening
  // addresses and the file are.
  EXPECT_EQ(handle.state.port, fallback);
  EXPECT_EQ(handle.record.port, fallback);
}

// Another program listening on the preferred port's ::1 side alone keeps
// the bridge off that port: a client that resolves a name to both loopback
// addresses could reach that program. The port is taken back once both
// sides are free.
TEST_F(Reclaim, AnotherListenerOnTheSecondAddressAloneKeepsThePortTaken) {
  // Holds the preferred port on `::1` only, beside the IPv4 holder from `SetUp`; the test is
  // skipped where `::1` cannot be bound.
  std::optional<PortHolder> other_address(std::in_place, config.preferred_port, "::1");
  if (!other_address->holding()) GTEST_SKIP() << "::1 cannot be bound here";
  StderrCapture captured;
  BridgeHandle handle = claim();
  ASSERT_EQ(handle.record.port, config.fallback_ports[1]);

  // After this release, only the `::1` side of the preferred port is still held.
  preferred_holder->release();
  std::this_thread::sleep_for(kInterval * 6);
  EXPECT_TRUE(captured.lines_starting("[marl] bridge took back").empty());
  EXPECT_EQ(discovery_port(), config.fallback_ports[1]);
  // Nothing accepts on the preferred port, so the bridge did not bind the free IPv4 side alone.
  EXPECT_FALSE(accepts_connections(config.preferred_port));

  // Releasing the `::1` side leaves both sides free, which allows the reclaim.
  other_address.reset();
  ASSERT_TRUE(eventually([&] { return !captured.lines_starting("[marl] bridge took back").empty(); }));
  EXPECT_EQ(discovery_port(), config.preferred_port);
  EXPECT_EQ(health_port(config.preferred_port, "127.0.0.1"), config.preferred_port);
  EXPECT_EQ(health_port(config.preferred_port, "::1"), config.preferred_port);
}

// Swapping the discovery file for a non-empty directory makes the rewrite fail while the port
// change still goes ahead.
TEST_F(Reclaim, AFailedDiscoveryUpdateIsLoggedAndTheNewPortServesAnyway) {
  StderrCapture captured;
  BridgeHandle handle = claim();
  // A directory in the file's place makes the rename fail, even for root.
  fs::remove(handle.discovery_file);
  fs::create_directories(handle.discovery_file / "inside");

  preferred_holder->release();
  ASSERT_TRUE(eventually([&] { return !captured.lines_starting("[marl] bridge took back").empty(); }));
  const std::string text = captured.text();
  const auto failed = text.find("[marl] bridge discovery update failed: ");
  ASSERT_NE(failed, std::string::npos) << text;
  // The failed update is logged before the took-back line, so the file is written before the
  // change is announced.
  EXPECT_LT(failed, text.find(took_back_line()));
  EXPECT_EQ(health_port(config.preferred_port, "127.0.0.1"), config.preferred_port);
}

// The two ways a test stops the bridge before the preferred port becomes free.
enum class StopBy { DroppingTheHandle, SettingTheValue };

class ReclaimStop : public Reclaim, public testing::WithParamInterface<StopBy> {};

// The handle is held in `optional` so that resetting it destroys the bridge.
TEST_P(ReclaimStop, AStoppedBridgeNeverTakesThePortBack) {
  StderrCapture captured;
  std::optional<BridgeHandle> handle = claim();
  // One case asks the shared shutdown object to stop; the other destroys the handle.
  if (GetParam() == StopBy::SettingTheValue) handle->shutdown->request_stop();
  else handle.reset();
  preferred_holder->release();
  std::this_thread::sleep_for(kInterval * 6);
  // Even after the port is freed, a stopped bridge must not listen on it, log the change or
  // rewrite the file.
  EXPECT_FALSE(accepts_connections(config.preferred_port));
  EXPECT_TRUE(captured.lines_starting("[marl] bridge took back").empty());
  EXPECT_EQ(discovery_port(), config.fallback_ports[1]);
}

// The name generator turns each enum value into a readable test-name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, ReclaimStop, testing::Values(StopBy::DroppingTheHandle, StopBy::SettingTheValue),
                         [](const auto& info) {
                           return std::string(info.param == StopBy::DroppingTheHandle ? "DroppingTheHandle"
                                                                                      : "SettingTheValue");
                         });

}  // namespace
