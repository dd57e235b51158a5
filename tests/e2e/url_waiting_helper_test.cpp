// A helper that cannot claim the bridge keeps waiting for its chance, but
// `url` runs that fail leave no more than one such helper behind, and each
// of them tells the caller why that helper cannot start. A mark that
// another user holds in its place holds up no run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/bridge_client.h"
#include "cli/waiting_helper.h"
#include "e2e/e2e_fixture.h"
#include "support/squatter.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 3;
const std::string kDoctorLine = "\nRun `marl-bridge doctor` for diagnostics.\n";
const std::string kNotAnsweringError = std::string(marl_bridge::kNotAnswering) + kDoctorLine;

class UrlWaitingHelper : public E2eTest {
 protected:
  void runs_in_an_unwritable_app_data_directory_leave_one_helper_that_says_why();
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A bridge that serves under another discovery file than the one `url`
// reads never answers it: the first run's helper serves, the second's waits
// to claim, and from then on runs start none.
TEST_F(UrlWaitingHelper, RunsReadingAnotherDiscoveryFileLeaveOneWaitingHelper) {
  enable_agent_bridge();
  extra_env_.push_back({"MARL_BRIDGE_DISCOVERY_PATH", (dir_ / "elsewhere.json").string()});
  const std::string file = note("w.md", "w").string();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto r = marl({"url", file});
    EXPECT_EQ(r.exit_status, 1);
    // The first run passes on what its helper says as it starts to serve.
    EXPECT_TRUE(r.err.ends_with(kNotAnsweringError)) << r.err;
  }
  EXPECT_LE(helpers_serving(app_data()).size(), 2u) << "one serving, at most one waiting";
}

// Makes a directory that the program cannot write in, for the life of the
// object: as root, whom permissions do not stop, a read-only bind mount in a
// mount namespace of this test process's own; otherwise mode 0555.
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(const fs::path& dir) : dir_(dir) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
      ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    } else {
      changed_mode_ = ::chmod(dir.c_str(), 0555) == 0;
    }
  }
  ~UnwritableDirectory() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (changed_mode_) ::chmod(dir_.c_str(), 0755);
  }
  UnwritableDirectory(const UnwritableDirectory&) = delete;
  UnwritableDirectory& operator=(const UnwritableDirectory&) = delete;

  // Whether a file can no longer be made there.
  bool holds() const {
    const fs::path probe = dir_ / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  bool changed_mode_ = false;
};

// The helper cannot write its discovery file and says so once, through the
// run that started it; later runs find it waiting, start no other, and pass
// on its reason all the same. Where the runtime directory is private, the
// mark is a socket file there.
void UrlWaitingHelper::runs_in_an_unwritable_app_data_directory_leave_one_helper_that_says_why() {
  enable_agent_bridge();
  const UnwritableDirectory unwritable(app_data());
  if (!unwritable.holds()) {
    GTEST_SKIP() << "the app-data directory stays writable here (root without a private mount namespace)";
  }
  const std::string reason = "Marl Bridge helper could not claim the bridge: bridge discovery file write failed: " +
                             (app_data() / "browser_bridge.json").string() + ": ";
  const std::string file = note("u.md", "u").string();

  auto first = marl({"url", file});
  EXPECT_EQ(first.exit_status, 1);
  EXPECT_TRUE(first.err.starts_with(reason)) << first.err;
  EXPECT_EQ(count_of(first.err, "could not claim"), 1u) << first.err;
  EXPECT_TRUE(first.err.ends_with("\n" + kNotAnsweringError)) << first.err;
  const std::string said = first.err.substr(0, first.err.find('\n') + 1);
  for (int run = 1; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto r = marl({"url", file});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, said + kNotAnsweringError);
  }
  EXPECT_EQ(helpers_serving(app_data()).size(), 1u);
}

TEST_F(UrlWaitingHelper, RunsInAnUnwritableAppDataDirectoryLeaveOneHelperThatSaysWhy) {
  extra_env_.push_back({"XDG_RUNTIME_DIR", std::nullopt});
  runs_in_an_unwritable_app_data_directory_leave_one_helper_that_says_why();
}

TEST_F(UrlWaitingHelper, WithAPrivateRuntimeDirectoryTheMarkIsASocketFileThere) {
  const fs::path runtime_dir = dir_ / "run";
  fs::create_directory(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all);
  extra_env_.push_back({"XDG_RUNTIME_DIR", runtime_dir.string()});
  runs_in_an_unwritable_app_data_directory_leave_one_helper_that_says_why();
  if (IsSkipped()) return;
  bool socket_file = false;
  for (const auto& entry : fs::directory_iterator(runtime_dir)) socket_file = socket_file || entry.is_socket();
  EXPECT_TRUE(socket_file) << "the waiting helper's mark lives in the runtime directory";
}

// Another user binds the abstract name that this user's waiting helper
// would mark itself with, and lets its queue fill: that is no waiting
// helper, and `url` starts its own and prints its link as usual.
TEST_F(UrlWaitingHelper, ASquatterOfAnotherUserOnTheMarkDoesNotHoldUpUrl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold the name as another user";
  enable_agent_bridge();
  extra_env_.push_back({"XDG_RUNTIME_DIR", std::nullopt});
  test_support::AbstractSquatter squatter(marl_bridge::waiting_helper_mark_name(app_data()));
  ASSERT_TRUE(squatter.listening()) << "the child could not hold the name as another user";
  ASSERT_TRUE(squatter.fill_queue());

  const std::string file = note("s.md", "s").string();
  const auto started = std::chrono::steady_clock::now();
  auto r = marl({"url", file});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(parse_link(r.out.substr(0, r.out.size() - 1))) << r.out;
  // Well inside the 5 s that a run waits for a bridge that does not come.
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace e2e
