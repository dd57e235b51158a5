// Agents run their tool calls side by side. A burst of cold `url` runs must
// settle on one bridge, and every link the burst printed must still open
// after that bridge is stopped and a later run starts a new one. Helpers
// started together some other way settle on one bridge too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

// Starts `marl-bridge serve` with `env` (NAME=value entries) and its
// standard streams on /dev/null; its process id.
pid_t start_serve(std::vector<std::string> env) {
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = test_support::binary_path();
  std::string serve = "serve";
  char* argv[] = {program.data(), serve.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Helpers started at once (by hand, or by runs that gave up waiting for
// their turn) claim by turns: one bridge serves and the others keep waiting.
TEST_F(UrlBurst, HelpersStartedTogetherLeaveOneBridge) {
  if (!test_support::in_private_network()) GTEST_SKIP() << test_support::kNeedsPrivateNetwork;
  constexpr int kHelpers = 32;
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path data = dir_ / ("data-" + std::to_string(round));
    std::vector<pid_t> helpers;
    for (int i = 0; i < kHelpers; ++i) {
      helpers.push_back(start_serve({"HOME=" + home_.string(), "MARL_BRIDGE_APP_DATA_DIR=" + data.string()}));
    }
    EXPECT_TRUE(loopback_test::eventually([] { return !listening_bridge_ports().empty(); }, 10s));
    // Every first claim is over well within this; a helper that wrongly
    // took a bridge of its own would listen by then.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(listening_bridge_ports(), std::set<std::uint16_t>{9898});
    for (pid_t pid : helpers) {
      EXPECT_GT(pid, 0);
      if (pid <= 0) continue;
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a helper ended";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace e2e
