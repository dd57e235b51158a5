// The end-to-end fixture: the built marl-bridge run as a user runs it, in a
// temporary HOME, against real loopback sockets. Every background helper
// that a test's commands start is found by its app-data directory and
// stopped by its process id when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace e2e {

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // HOME/Library/Application Support/app.marl.desktop.
  std::filesystem::path app_data() const;
  test_support::Environment environment() const;
  test_support::ProcessResult marl(const std::vector<std::string>& args,
                                   const std::optional<std::filesystem::path>& cwd = std::nullopt) const;
  // Writes settings that enable Agent Bridge into `dir` (default: app_data()).
  void enable_agent_bridge(const std::optional<std::filesystem::path>& dir = std::nullopt) const;
  std::filesystem::path note(const std::string& name, const std::string& content) const;

  // The processes running `marl-bridge serve` for one app-data directory.
  static std::vector<pid_t> helpers_serving(const std::filesystem::path& app_data_dir);

  test_support::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path notes_;
  // Extra variables for every command of the test (e.g. an app-data override).
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env_;
  // App-data directories whose helpers are stopped at the end.
  std::vector<std::filesystem::path> helper_dirs_;
};

// Whether the process has ended within `timeout` (gone, or a zombie waiting
// for its parent).
bool ends_within(pid_t pid, std::chrono::milliseconds timeout);

struct Link {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
};

// Reads "http://host:port/d/token".
std::optional<Link> parse_link(const std::string& text);

}  // namespace e2e
