/*
 * Implements the end-to-end fixture. SetUp makes home and notes directories under the test's
 * temporary directory and registers the default app-data path. marl runs the built binary with
 * HOME pointed there, plus any extra variables. TearDown kills every helper found serving a
 * registered directory. Helpers are found by scanning /proc for processes whose environment names
 * that directory and whose arguments include "serve".
 */
#include "e2e/e2e_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

void E2eTest::SetUp() {
  home_ = dir_ / "home";
  notes_ = dir_ / "notes";
  fs::create_directories(home_);
  fs::create_directories(notes_);
  // Registered so TearDown reaches its helpers; a test that points MARL_BRIDGE_APP_DATA_DIR
  // elsewhere must push that directory too.
  helper_dirs_.push_back(app_data());
}

void E2eTest::TearDown() {
  for (const auto& dir : helper_dirs_) {
    for (pid_t pid : helpers_serving(dir)) ::kill(pid, SIGKILL);
  }
}

fs::path E2eTest::app_data() const { return home_ / "Library" / "Application Support" / "app.marl.desktop"; }

test_support::Environment E2eTest::environment() const {
  test_support::Environment env;
  env.vars["HOME"] = home_.string();
  // Applied after HOME, so an entry named HOME overrides it.
  for (const auto& [k, v] : extra_env_) env.vars[k] = v;
  return env;
}

test_support::ProcessResult E2eTest::marl(const std::vector<std::string>& args,
                                          const std::optional<fs::path>& cwd) const {
  return test_support::run_process(test_support::binary_path(), args, environment(), std::chrono::seconds(30), cwd);
}

void E2eTest::enable_agent_bridge(const std::optional<fs::path>& dir) const {
  test_support::write_file(dir.value_or(app_data()) / "agent_bridge.json",
                           R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":true})");
}

fs::path E2eTest::note(const std::string& name, const std::string& content) const {
  const fs::path path = notes_ / name;
  test_support::write_file(path, content);
  return path;
}

std::vector<pid_t> E2eTest::helpers_serving(const fs::path& app_data_dir) {
  std::vector<pid_t> found;
  const std::string wanted = "MARL_BRIDGE_APP_DATA_DIR=" + app_data_dir.string();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only all-digit names are process directories; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = test_support::read_file(fs::path("/proc") / name / "environ");
    const std::string cmdline = test_support::read_file(fs::path("/proc") / name / "cmdline");
    bool matches = false;
    // environ holds NUL-separated NAME=value entries, each compared whole, so a directory that is
    // only a prefix of another never matches.
    for (std::size_t start = 0; start < environ.size();) {
      const std::size_t end = environ.find('\0', start);
      if (environ.substr(start, end - start) == wanted) matches = true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // "serve" must be a whole argument, ended by its NUL.
    if (matches && cmdline.find(std::string("serve") + '\0') != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  ::closedir(proc);
  return found;
}

bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto ended = [pid] {
    const std::string stat = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t name_end = stat.rfind(')');
    // The state letter follows the last ')', since the command name may hold parentheses; a stat
    // with no ')', as for a vanished process, or state Z counts as ended.
    return name_end == std::string::npos || stat.compare(name_end, 4, ") Z ") == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<Link> parse_link(const std::string& text) {
  // A trailing newline fails the match, so callers strip it first.
  static const std::regex kLink(R"(^http://([a-z0-9.]+):(\d+)/d/([A-Za-z0-9_-]{16})$)");
  std::smatch m;
  if (!std::regex_match(text, m, kLink)) return std::nullopt;
  return Link{m[1], static_cast<std::uint16_t>(std::stoi(m[2])), m[3]};
}

}  // namespace e2e
