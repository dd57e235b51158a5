// The app-data directory and the files in it are used only when no other
// user can have put them there. Another user who may write the directory (or
// one above it) could plant a lock to hold every run up, a store with a
// secret of their own, or a discovery file that names a server of theirs or
// a process to be signalled: `url` then ends with one error that says what
// to mend and touches nothing there, and `doctor` says so on a line. In a
// directory of this user's own, a planted file of another user's (or one
// that others may write) is neither read nor locked. And where there is no
// runtime directory, the waiting helper's mark lives in the app-data
// directory, where no squatter on the abstract name can keep it from being
// made.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/runtime/runtime.h"
#include "bridge/secrets/secrets.h"
#include "bridge/startup/discovery.h"
#include "cli/bridge_client.h"
#include "cli/waiting_helper.h"
#include "common/unique_fd.h"
#include "e2e/e2e_fixture.h"
#include "support/loopback_support.h"
#include "support/other_user.h"
#include "support/squatter.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUid = test_support::OtherUserLock::kUid;
constexpr std::string_view kPlantedSecret = "7777777777777777777777777777777777777777777777777777777777777777";

// A server of the other user's on the loopback interface that never
// answers; whether anything connected to it is all it tells.
class SilentServer {
 public:
  SilentServer() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 64) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }
  bool contacted() const {
    const common::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    return static_cast<bool>(connection);
  }

 private:
  common::UniqueFd socket_;
  std::uint16_t port_ = 0;
};

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

void give_to_other_user(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUid, kOtherUid), 0) << path; }

class AppDataTrust : public E2eTest {
 protected:
  // A discovery record that names the silent server, and `process_id`, as a
  // background helper of `build`.
  void plant_discovery(const fs::path& dir, std::uint16_t port, pid_t process_id, const std::string& build) const {
    auto record = bridge::discovery::DiscoveryRecord::create(
        port, std::string(kPlantedSecret), std::string(kPlantedSecret), 1,
        bridge::runtime::BridgeRuntimeMetadata{bridge::runtime::BridgeOwnerKind::BackgroundHelper, "Theirs", build});
    record.process_id = static_cast<std::uint32_t>(process_id);
    test_support::write_file(dir / "browser_bridge.json", bridge::discovery::to_file_text(record));
  }

  // A store under a secret the other user knows, with an entry for a file
  // of this user's that is no document at all.
  std::string plant_store(const fs::path& dir, const fs::path& secret_file) const {
    const std::string token = bridge::derive_document_token(kPlantedSecret, secret_file.string());
    test_support::write_file(
        dir / "document_registry.json",
        R"({"version":1,"tokenSecret":")" + std::string(kPlantedSecret) + R"(","entries":[{"token":")" + token +
            R"(","path":")" + secret_file.string() + R"(","assetRoot":")" + secret_file.parent_path().string() +
            R"(","kind":"markdown","displayName":"private.txt","displayPath":"private.txt","lastUsedUnixMs":0}]})");
    return token;
  }

  fs::path private_file() const {
    const fs::path file = notes_ / "private.txt";
    test_support::write_file(file, "my secret");
    ::chmod(file.c_str(), 0600);
    return file;
  }
};

// The directory, or one above it, is open to another user: the run fails at
// once with one sentence that names the directory, the place at fault and
// the fix; nothing is made there, no helper starts, the other user's server
// hears nothing, the process it named lives on, and its lock holds no run up.
TEST_F(AppDataTrust, UrlRefusesAnAppDataDirectoryThatAnotherUserCanWrite) {
  const bool root = ::geteuid() == 0;
  const fs::path support = app_data().parent_path();
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> open_up;
    std::string place;  // relative to dir_
    std::string what_is_wrong;
    bool needs_root = false;
    // An empty HOME: the directory is taken against the current one.
    bool empty_home = false;
  };
  const Case cases[] = {
      {"another user's directory, open to all",
       [](const fs::path& dir) {
         ::chmod(dir.c_str(), 0777);
         give_to_other_user(dir);
       },
       "app", "belongs to another user", true},
      {"an own directory made under a umask of 000", [](const fs::path& dir) { ::chmod(dir.c_str(), 0777); }, "app",
       "may be written by other users"},
      {"a parent that anyone may write", [](const fs::path& dir) { ::chmod(dir.parent_path().c_str(), 0777); },
       "parent", "may be written by other users"},
      {"a parent of another user's", [](const fs::path& dir) { give_to_other_user(dir.parent_path()); }, "parent",
       "belongs to another user", true},
      {"an empty HOME in a directory that anyone may write",
       [](const fs::path& dir) { ::chmod(dir.parent_path().parent_path().parent_path().c_str(), 0777); }, "cwd",
       "may be written by other users", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    const fs::path cwd = dir_ / ("cwd" + std::to_string(n++));
    const fs::path dir = c.empty_home ? cwd / "Library" / "Application Support" / "app.marl.desktop"
                                      : cwd / "parent" / "app";
    fs::create_directories(dir);
    extra_env_ = {{"MARL_BRIDGE_APP_DATA_DIR", c.empty_home ? std::nullopt : std::optional(dir.string())}};
    if (c.empty_home) extra_env_.push_back({"HOME", ""});
    helper_dirs_.push_back(dir);

    // What the other user planted: settings that turn the bridge on, a
    // lock it holds, a record that names its server and a process of ours.
    enable_agent_bridge(dir);
    test_support::write_file(dir / "browser_bridge.lock", "");
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    loopback_test::ChildProcess victim(MARL_BRIDGE_TEST_HELPER, {"idle"});
    plant_discovery(dir, server.port(), victim.pid(), "0.1.0");
    c.open_up(dir);
    std::optional<test_support::OtherUserLock> held;
    if (root) {
      for (const char* name : {"agent_bridge.json", "browser_bridge.lock", "browser_bridge.json"}) {
        give_to_other_user(dir / name);
      }
      auto taken = test_support::OtherUserLock::take(dir / "browser_bridge.lock", dir_.path());
      ASSERT_TRUE(taken);
      held.emplace(std::move(*taken));
    }
    const auto before = listing(dir);

    const fs::path place = c.place == "app" ? dir : c.place == "parent" ? dir.parent_path() : cwd;
    const std::string shown_dir = c.empty_home ? (cwd / "Library/Application Support/app.marl.desktop").string()
                                               : dir.string();
    const auto started = std::chrono::steady_clock::now();
    auto r = marl({"url", note("n.md", "n").string()}, cwd);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    const std::string fix = c.what_is_wrong == "belongs to another user"
                                ? "Remove it, or have it made yours with `chown`, or set MARL_BRIDGE_APP_DATA_DIR to a "
                                  "directory of your own."
                                : "Run `chmod go-w '" + place.string() + "'` and try again.";
    const std::string error = "Marl app data directory " + shown_dir + " is not safe to use: " + place.string() + " " +
                              c.what_is_wrong + ". " + fix + "\n";
    EXPECT_EQ(r.err, error);
    EXPECT_LT(took, 2s) << "the other user's lock held the run up";
    EXPECT_EQ(listing(dir), before) << "something was made or removed there";
    EXPECT_TRUE(helpers_serving(dir).empty()) << "a helper was started";
    EXPECT_FALSE(server.contacted()) << "the other user's server was asked";
    EXPECT_TRUE(victim.running()) << "the process named in the record was signalled";

    // A helper started by hand ends the same way.
    auto served = test_support::run_process(test_support::binary_path(), {"serve"}, environment(), 5s, cwd);
    EXPECT_EQ(served.exit_status, 1);
    EXPECT_EQ(served.err, error);
    EXPECT_EQ(listing(dir), before);
  }
}

// A helper that makes the app-data directory makes it closed to other
// users' writes, even under a umask of 000.
TEST_F(AppDataTrust, ServeMakesTheDirectoryClosedToOthersWhateverTheUmask) {
  const fs::path dir = dir_ / "made" / "app";
  extra_env_ = {{"MARL_BRIDGE_APP_DATA_DIR", dir.string()}};
  helper_dirs_.push_back(dir);
  const mode_t umask_before = ::umask(0);
  auto served = test_support::run_process(test_support::binary_path(), {"serve"}, environment(), 2s);
  ::umask(umask_before);
  EXPECT_NE(served.err.find("Marl Bridge helper is serving"), std::string::npos) << served.err;
  for (const fs::path& made : {dir.parent_path(), dir}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
  }
}

TEST_F(AppDataTrust, DoctorSaysSoOnALineAndReadsNothingThere) {
  fs::create_directories(app_data());
  enable_agent_bridge();
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  plant_discovery(app_data(), server.port(), 4242, "0.2.0");
  ::chmod(app_data().c_str(), 0777);

  auto r = marl({"doctor"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string problem = "Marl app data directory " + app_data().string() + " is not safe to use: " +
                              app_data().string() + " may be written by other users. Run `chmod go-w '" +
                              app_data().string() + "'` and try again.";
  EXPECT_NE(r.out.find("\nApp data issue: " + problem + "\nSettings: disabled\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDiscovery: not read: the app data directory is not safe to use\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(server.contacted());

  ::chmod(app_data().c_str(), 0755);
  r = marl({"doctor"});
  EXPECT_EQ(r.out.find("App data issue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nSettings: enabled\n"), std::string::npos) << r.out;
}

// In a directory of this user's own, a file that another user made, or that
// others may write, is not taken for the program's own: the run starts its
// own helper, whose store keeps the other user's secret out and whose
// record replaces theirs.
TEST_F(AppDataTrust, PlantedFilesInAnOwnDirectoryAreNotUsed) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::string file;
    bool other_user;  // else writable by the group
  };
  const Case cases[] = {
      {"another user's store", "document_registry.json", true},
      {"a store the group may write", "document_registry.json", false},
      {"another user's discovery record", "browser_bridge.json", true},
      {"a discovery record the group may write", "browser_bridge.json", false},
      {"another user's lock, held", "browser_bridge.lock", true},
  };
  const fs::path secret_file = private_file();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_user && !root) continue;
    const fs::path dir = dir_ / ("own" + std::to_string(n++));
    fs::create_directories(dir);
    extra_env_ = {{"MARL_BRIDGE_APP_DATA_DIR", dir.string()}};
    helper_dirs_.push_back(dir);
    enable_agent_bridge(dir);
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    std::string planted_token;
    if (c.file == "document_registry.json") planted_token = plant_store(dir, secret_file);
    if (c.file == "browser_bridge.json") plant_discovery(dir, server.port(), 4242, "0.2.0");
    if (c.file == "browser_bridge.lock") test_support::write_file(dir / c.file, "");
    std::optional<test_support::OtherUserLock> held;
    if (c.other_user) {
      ::chmod((dir / c.file).c_str(), 0644);
      give_to_other_user(dir / c.file);
      if (c.file == "browser_bridge.lock") {
        auto taken = test_support::OtherUserLock::take(dir / c.file, dir_.path());
        ASSERT_TRUE(taken);
        held.emplace(std::move(*taken));
      }
    } else {
      ::chmod((dir / c.file).c_str(), 0620);
    }

    const fs::path file = note("p" + std::to_string(n) + ".md", "p");
    const auto started = std::chrono::steady_clock::now();
    auto r = marl({"url", file.string()});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto link = parse_link(r.out.substr(0, r.out.size() - 1));
    ASSERT_TRUE(link) << r.out;
    EXPECT_LT(took, 3s) << "the other user's lock held the run up";
    EXPECT_NE(link->port, server.port());
    EXPECT_FALSE(server.contacted()) << "the planted record's server was asked";
    EXPECT_NE(link->token, bridge::derive_document_token(kPlantedSecret, fs::canonical(file).string()))
        << "the planted secret made the token";
    if (!planted_token.empty()) {
      auto read = marl_bridge::http_request(link->port, "GET", "/api/docs/" + planted_token, std::nullopt);
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_NE(read->status, 200) << "the planted entry reads the private file: " << read->body;
    }
    for (pid_t pid : helpers_serving(dir)) ::kill(pid, SIGKILL);
  }
}

// No runtime directory, another user on the abstract name, and claims that
// fail (a directory where the discovery file goes): the runs leave one
// waiting helper, which marks itself in the app-data directory.
TEST_F(AppDataTrust, WithoutARuntimeDirectoryFailingRunsLeaveOneWaitingHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold the name as another user";
  constexpr int kRuns = 20;
  constexpr int kTogether = 5;
  enable_agent_bridge();
  fs::create_directories(app_data() / "browser_bridge.json");
  extra_env_.push_back({"XDG_RUNTIME_DIR", std::nullopt});
  test_support::AbstractSquatter squatter(marl_bridge::waiting_helper_mark_name(app_data()));
  ASSERT_TRUE(squatter.listening()) << "the child could not hold the name as another user";

  const std::string file = note("w.md", "w").string();
  for (int round = 0; round < kRuns / kTogether; ++round) {
    std::vector<std::thread> runs;
    std::vector<int> statuses(kTogether, -1);
    for (int i = 0; i < kTogether; ++i) {
      runs.emplace_back([this, &file, &statuses, i] { statuses[i] = marl({"url", file}).exit_status; });
    }
    for (auto& run : runs) run.join();
    for (int status : statuses) EXPECT_EQ(status, 1);
  }
  EXPECT_LE(helpers_serving(app_data()).size(), 1u);
  struct stat mark {};
  EXPECT_EQ(::lstat((app_data() / "browser_bridge.sock").c_str(), &mark), 0);
  EXPECT_TRUE(S_ISSOCK(mark.st_mode));
}

}  // namespace
}  // namespace e2e
