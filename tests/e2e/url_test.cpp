#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_bridge/settings.h"
#include "cli/bridge_client.h"
#include "e2e/e2e_fixture.h"
#include "support/loopback_support.h"
#include "support/private_network.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class UrlCommand : public E2eTest {};

std::uint32_t recorded_pid(const fs::path& app_data) {
  auto record = marl_bridge::load_discovery(app_data / "browser_bridge.json");
  return record ? record->process_id : 0;
}

TEST_F(UrlCommand, ColdStartsTheHelperAndTheLinkServesTheFile) {
  enable_agent_bridge();
  const fs::path file = note("today.md", "# Today\n\nWrite the report.\n");
  auto r = marl({"url", file.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto link = parse_link(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(link) << r.out;

  auto page = marl_bridge::http_request(link->port, "GET", "/d/" + link->token, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("today.md"), std::string::npos);

  auto document = marl_bridge::http_request(link->port, "GET", "/api/docs/" + link->token, std::nullopt);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->status, 200);
  EXPECT_NE(document->body.find(R"("content":"# Today\n\nWrite the report.\n")"), std::string::npos) << document->body;

  // The browser app's own files come along.
  auto script = marl_bridge::http_request(link->port, "GET", "/assets/app.js", std::nullopt);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);

  // The link state was recorded in the settings.
  auto loaded = agent_bridge::settings::load_from(app_data() / "agent_bridge.json");
  EXPECT_FALSE(loaded.issue);
  EXPECT_TRUE(loaded.settings.local_links.updated_at.has_value());
}

// Another program listening on [::1]:9898 alone (another user's, say) would
// receive the requests of every client that resolves the link's host to both
// loopback addresses. The helper leaves 9898 to it and serves both addresses
// of a fallback port, so the link names a port only the bridge answers on.
TEST_F(UrlCommand, AListenerOfAnotherProgramOnTheIpv6LoopbackMovesTheLinkToAnotherPort) {
  if (!test_support::in_private_network()) GTEST_SKIP() << test_support::kNeedsPrivateNetwork;
  loopback_test::PortHolder other(9898, "::1");
  if (!other.holding()) GTEST_SKIP() << "::1 cannot be bound here";
  enable_agent_bridge();
  auto r = marl({"url", note("today.md", "# Today\n").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto link = parse_link(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(link) << r.out;
  EXPECT_EQ(link->port, 9899);
  EXPECT_FALSE(loopback_test::accepts_connections(9898));
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto document = loopback_test::get(link->port, "/api/docs/" + link->token, address);
    ASSERT_TRUE(document);
    EXPECT_EQ(loopback_test::status_of(*document), 200);
  }
}

// A helper ended by TERM leaves its discovery file behind; the new helper that
// the next cold run starts listens on the same port before it writes its own
// record. The run must not take that answer for the old record's bridge and
// register with the old secret.
TEST_F(UrlCommand, ColdRunsRightAfterTheHelperWasTerminatedSucceed) {
  enable_agent_bridge();
  const std::string file = note("t.md", "t").string();
  auto first = marl({"url", file});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto helper = static_cast<pid_t>(recorded_pid(app_data()));
    const auto ours = helpers_serving(app_data());
    ASSERT_NE(std::find(ours.begin(), ours.end(), helper), ours.end()) << "not a helper of this test: " << helper;
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    ASSERT_TRUE(ends_within(helper, std::chrono::seconds(5)));

    auto r = marl({"url", file});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(recorded_pid(app_data()), static_cast<std::uint32_t>(helper));
  }
}

TEST_F(UrlCommand, ASecondRunReusesTheRunningHelper) {
  enable_agent_bridge();
  const fs::path file = note("a.md", "a");
  auto first = marl({"url", file.string()});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::uint32_t helper = recorded_pid(app_data());
  ASSERT_NE(helper, 0u);

  const auto started = std::chrono::steady_clock::now();
  auto second = marl({"url", "a.md"}, notes_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(recorded_pid(app_data()), helper);
  EXPECT_EQ(helpers_serving(app_data()).size(), 1u);
  EXPECT_LT(took, std::chrono::seconds(2));
}

// The helper outlives the command; it must not keep open a pipe that the
// caller handed down, or a caller waiting for that pipe's end waits for ever.
TEST_F(UrlCommand, TheHelperHoldsNoDescriptorOfTheCaller) {
  enable_agent_bridge();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);  // only the write end is handed down
  auto r = marl({"url", note("p.md", "p").string()});
  ::close(ends[1]);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_FALSE(helpers_serving(app_data()).empty());
  pollfd p{ends[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the helper still holds the caller's pipe";
  char byte;
  EXPECT_EQ(::read(ends[0], &byte, 1), 0);
  ::close(ends[0]);
}

// A helper started from a session with the common soft limit of descriptors
// takes all that its hard limit allows, so that thousands of connections at
// once are all served.
TEST_F(UrlCommand, TheHelperTakesEveryDescriptorItsHardLimitAllows) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  enable_agent_bridge();
  rlimit lowered = ours;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto r = marl({"url", note("l.md", "l").string()});  // the helper inherits the lowered limit
  ::setrlimit(RLIMIT_NOFILE, &ours);
  ASSERT_EQ(r.exit_status, 0) << r.err;

  const std::uint32_t helper = recorded_pid(app_data());
  ASSERT_NE(helper, 0u);
  rlimit taken{};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(helper), RLIMIT_NOFILE, nullptr, &taken), 0);
  EXPECT_EQ(taken.rlim_cur, ours.rlim_max);
}

// The helper's own standard error reaches the caller while `url` waits for
// it: a helper that cannot start says why, and `url` gives up as soon as it
// has ended. A helper that starts holds none of the caller's streams, so a
// caller that reads both to their end is not kept waiting.
TEST_F(UrlCommand, TheHelpersOwnReasonReachesTheCallerAndItsStreamsAreLetGo) {
  enable_agent_bridge();
  // Installed by hand without the browser app beside it.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(test_support::binary_path(), bin / "marl-bridge");
  fs::permissions(bin / "marl-bridge", fs::perms::owner_all);
  const std::string file = note("r.md", "r").string();

  auto started = std::chrono::steady_clock::now();
  auto r = test_support::run_process((bin / "marl-bridge").string(), {"url", file}, environment(),
                                     std::chrono::seconds(30), dir_.path());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Could not locate Marl Bridge browser assets\n" + std::string(marl_bridge::kNotAnswering) +
                       "\nRun `marl-bridge doctor` for diagnostics.\n");
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(helpers_serving(app_data()).empty());

  started = std::chrono::steady_clock::now();
  r = marl({"url", file});
  took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(helpers_serving(app_data()).size(), 1u);
}

TEST_F(UrlCommand, AnAppDataOverrideIsFollowedForSettingsAndTheHelper) {
  const fs::path override_dir = dir_ / "override";
  extra_env_.push_back({"MARL_BRIDGE_APP_DATA_DIR", override_dir.string()});
  helper_dirs_.push_back(override_dir);
  enable_agent_bridge(override_dir);
  auto r = marl({"url", note("o.md", "o").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(fs::exists(override_dir / "browser_bridge.json"));
  EXPECT_FALSE(fs::exists(app_data() / "browser_bridge.json"));
}

TEST_F(UrlCommand, RefusalsBeforeAnyBridgeIsAsked) {
  fs::create_directories(notes_ / "folder.md");
  fs::create_symlink(note("target.md", "t"), notes_ / "link.md");
  note("plain.txt", "t");
  note("ok.md", "t");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings;  // "" none, else the file's text
    std::string error;
  } cases[] = {
      {"text_file", {"url", "plain.txt"}, "enabled",
       "Marl Bridge opens notes and data files only (Markdown, CSV, TSV, JSON, JSONL)"},
      {"missing", {"url", "gone.md"}, "enabled", "File not found: " + (notes_ / "gone.md").string()},
      {"symlink", {"url", "link.md"}, "enabled", "Marl Bridge does not register symlinks"},
      {"directory", {"url", "folder.md"}, "enabled", "Path is not a file: " + (notes_ / "folder.md").string()},
      {"asset_root_not_dir", {"url", "ok.md", "--asset-root", "plain.txt"}, "enabled",
       "Asset root is not a directory: " + (notes_ / "plain.txt").string()},
      {"no_settings", {"url", "ok.md"}, "", "Enable Agent Bridge in Marl to use `marl-bridge url`."},
      {"disabled",
       {"url", "ok.md"},
       R"({"version":1,"enabled":false,"startAtLogin":false,"onboardingSeen":true})",
       "Enable Agent Bridge in Marl to use `marl-bridge url`."},
      {"malformed", {"url", "ok.md"}, R"({"version":1,"enabled":false})",
       "Marl Agent Bridge settings need repair. Open Marl and repair Agent Bridge."},
      {"unsupported_version",
       {"url", "ok.md"},
       R"({"version":2,"enabled":true,"startAtLogin":false,"onboardingSeen":true})",
       "Marl Agent Bridge settings need repair. Open Marl and repair Agent Bridge."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(app_data() / "agent_bridge.json");
    if (c.settings == "enabled") {
      enable_agent_bridge();
    } else if (!c.settings.empty()) {
      test_support::write_file(app_data() / "agent_bridge.json", c.settings);
    }
    auto r = marl(c.args, notes_);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
  }
  // None of them started a helper.
  EXPECT_FALSE(fs::exists(app_data() / "browser_bridge.json"));
  EXPECT_TRUE(helpers_serving(app_data()).empty());
}

TEST_F(UrlCommand, WithoutHomeTheAppDataDirectoryIsMissing) {
  extra_env_.push_back({"HOME", std::nullopt});
  extra_env_.push_back({"MARL_BRIDGE_DISCOVERY_PATH", (dir_ / "d.json").string()});
  auto r = marl({"url", note("x.md", "x").string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Could not locate Marl app data directory\n");
}

// A background helper of another build that proves itself is stopped and
// replaced; an app of another build is left alone and the command gives up.
TEST_F(UrlCommand, AStaleBackgroundHelperIsDisplaced) {
  enable_agent_bridge();
  // Run as a helper of another build is: a program named marl-bridge.
  const fs::path old_build = dir_ / "old-build" / "marl-bridge";
  fs::create_directories(old_build.parent_path());
  fs::create_symlink(MARL_BRIDGE_TEST_HELPER, old_build);
  loopback_test::ChildProcess old_helper(
      old_build.string(),
      {"serve", app_data().string(), std::to_string(test_support::free_port()), "backgroundHelper", "0.1.0"});
  auto said = old_helper.read_line();
  ASSERT_TRUE(said && said->starts_with("serving ")) << said.value_or("(nothing)");

  auto r = marl({"url", note("s.md", "s").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto status = old_helper.wait_exit(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  auto record = marl_bridge::load_discovery(app_data() / "browser_bridge.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner.build_version, "0.2.0");
  EXPECT_NE(record->process_id, static_cast<std::uint32_t>(old_helper.pid()));
}

TEST_F(UrlCommand, AnAppOfAnotherBuildIsNeverStopped) {
  enable_agent_bridge();
  loopback_test::ChildProcess app(
      MARL_BRIDGE_TEST_HELPER, {"serve", app_data().string(), std::to_string(test_support::free_port()), "app", "0.1.0"});
  auto said = app.read_line();
  ASSERT_TRUE(said && said->starts_with("serving ")) << said.value_or("(nothing)");

  auto r = marl({"url", note("s.md", "s").string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Marl Bridge helper is stale: App 0.1.0. Starting the current helper.\nRun `marl-bridge doctor` for "
            "diagnostics.\n");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace e2e
