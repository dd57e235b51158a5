// Agents run their tool calls side by side. A burst of cold `url` runs must
// settle on one bridge, and every link the burst printed must still open
// after that bridge is stopped and a later run starts a new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <latch>
#include <set>
#include <thread>

#include "cli/bridge_client.h"
#include "e2e/e2e_fixture.h"
#include "support/loopback_support.h"
#include "support/private_network.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UrlBurst : public E2eTest {
 protected:
  // Runs `url` for every file, all released at the same instant; the results
  // in the files' order.
  std::vector<test_support::ProcessResult> url_all_at_once(const std::vector<fs::path>& files) const {
    std::vector<test_support::ProcessResult> results(files.size());
    std::latch start(static_cast<std::ptrdiff_t>(files.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = marl({"url", files[i].string()});
      });
    }
    for (auto& thread : threads) thread.join();
    return results;
  }

  // Kills the helpers of `data` by their ids and waits for them to end.
  static void stop_helpers(const fs::path& data) {
    const auto helpers = helpers_serving(data);
    for (pid_t pid : helpers) ::kill(pid, SIGKILL);
    for (pid_t pid : helpers) ASSERT_TRUE(ends_within(pid, 5s)) << pid;
  }
};

// The preferred port and its fallbacks that accept connections.
std::set<std::uint16_t> listening_bridge_ports() {
  std::set<std::uint16_t> ports;
  for (std::uint16_t port = 9898; port <= 9908; ++port) {
    if (loopback_test::accepts_connections(port)) ports.insert(port);
  }
  return ports;
}

TEST_F(UrlBurst, ColdRunsAtOnceSettleOnOneBridgeAndEveryLinkOutlivesIt) {
  if (!test_support::in_private_network()) GTEST_SKIP() << test_support::kNeedsPrivateNetwork;
  constexpr int kRuns = 100;
  constexpr int kRounds = 3;
  std::vector<fs::path> files;
  for (int i = 0; i < kRuns; ++i) files.push_back(note("n" + std::to_string(i) + ".md", "note " + std::to_string(i)));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every round starts cold, in an app-data directory of its own.
    const fs::path data = dir_ / ("data-" + std::to_string(round));
    extra_env_ = {{"MARL_BRIDGE_APP_DATA_DIR", data.string()}};
    helper_dirs_.push_back(data);
    enable_agent_bridge(data);

    std::vector<Link> links;
    std::set<std::uint16_t> link_ports;
    for (const auto& r : url_all_at_once(files)) {
      ASSERT_EQ(r.exit_status, 0) << r.err;
      auto link = parse_link(r.out.substr(0, r.out.size() - 1));
      ASSERT_TRUE(link) << r.out;
      links.push_back(*link);
      link_ports.insert(link->port);
    }
    EXPECT_EQ(helpers_serving(data).size(), 1u);
    EXPECT_EQ(listening_bridge_ports(), std::set<std::uint16_t>{9898});
    EXPECT_EQ(link_ports, std::set<std::uint16_t>{9898});

    // A new bridge, started by a later run, opens every link of the burst.
    stop_helpers(data);
    auto again = marl({"url", files[0].string()});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    int dead = 0;
    for (const Link& link : links) {
      auto document = marl_bridge::http_request(link.port, "GET", "/api/docs/" + link.token, std::nullopt);
      if (!document || document->status != 200) ++dead;
    }
    EXPECT_EQ(dead, 0) << "of " << links.size() << " links";
    stop_helpers(data);
  }
}

}  // namespace
}  // namespace e2e
