// Opening a document in the desktop app, with a fake opener first on PATH
// that records its arguments and ends the way a test chooses.
#include "bridge/system/open_in_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "bridge/http/test_harness.h"
#include "common/constants.h"
#include "support/loopback_support.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using http_test::Reply;
using test_support::ScopedEnv;
using http_test::TestBridge;
using testing::HasSubstr;

#if defined(__APPLE__)
constexpr const char* kOpenerName = "open";
#else
constexpr const char* kOpenerName = "xdg-open";
#endif

// The arguments the opener must receive for `path`.
std::string expected_arguments(const fs::path& path) {
#if defined(__APPLE__)
  return "-b\n" + std::string(common::kAppIdentifier) + "\n" + path.string() + "\n";
#else
  return path.string() + "\n";
#endif
}

// A directory holding only the fake opener; its `ending` is the shell text
// that ends the script ("exit 0", "exit 3", "kill -KILL $$", ...).
struct FakeOpener {
  explicit FakeOpener(const std::string& ending) {
    const fs::path script = dir / kOpenerName;
    test_support::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                         args_file().string() + "'\n" + ending + "\n");
    ::chmod(script.c_str(), 0755);
  }
  fs::path args_file() const { return dir.path() / "args"; }
  std::optional<std::string> arguments() const {
    if (!fs::exists(args_file())) return std::nullopt;
    return test_support::read_file(args_file());
  }
  std::string path_variable() const { return dir.path().string(); }

  test_support::TempDir dir;
};

TEST(OpenDocumentInApp, HandsThePathOverAsOneArgument) {
  FakeOpener opener("exit 0");
  test_support::TempDir docs;
  const fs::path note = docs / "a note with 'quotes' & $dollars.md";
  test_support::write_file(note, "x");
  ScopedEnv path("PATH", opener.path_variable());
  EXPECT_TRUE(bridge::open_in_app::open_document_in_app(note));
  EXPECT_EQ(opener.arguments(), expected_arguments(note));
}

TEST(OpenDocumentInApp, FailuresCarryTheExitStatusOrTheStartError) {
  struct Case {
    std::string ending;
    std::string text;
  } cases[] = {
      {"exit 3", "open exited with exit status: 3"},
      {"exit 255", "open exited with exit status: 255"},
      {"kill -KILL $$", "open exited with signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    FakeOpener opener(c.ending);
    ScopedEnv path("PATH", opener.path_variable());
    const auto result = bridge::open_in_app::open_document_in_app("/tmp/x.md");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, common::IoErrorKind::Other);
    EXPECT_EQ(result.error().to_string(), c.text);
  }
  test_support::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  const auto missing = bridge::open_in_app::open_document_in_app("/tmp/x.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, common::IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

std::string link_of(const std::string& fd_path) {
  std::error_code ec;
  return fs::read_symlink(fd_path, ec).string();
}

// Without a desktop, an opener may fall back to a console program that reads
// the standard input: the bridge's own (here a pipe nobody writes) must not
// reach it. Output and errors stay the bridge's.
TEST(OpenDocumentInApp, TheOpenerReadsNothingFromTheBridgesInput) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to name the opener's streams";
  FakeOpener opener(
      "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" "
      ">> \"$(dirname \"$0\")/streams\"");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int saved_input = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_input, 0);
  ::dup2(ends[0], STDIN_FILENO);
  std::expected<void, common::IoError> opened;
  {
    ScopedEnv path("PATH", opener.path_variable() + ":/usr/bin:/bin");
    opened = bridge::open_in_app::open_document_in_app("/tmp/x.md");
  }
  ::dup2(saved_input, STDIN_FILENO);
  for (int fd : {saved_input, ends[0], ends[1]}) ::close(fd);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(test_support::read_file(opener.dir / "streams"),
            "/dev/null\n" + link_of("/proc/self/fd/1") + "\n" + link_of("/proc/self/fd/2") + "\n");
}

struct OpenRoute : testing::Test {
  OpenRoute() {
    note = bridge.scratch() / "docs" / "plan.md";
    test_support::write_file(note, "# plan");
    token = bridge.register_file(note);
    target = "/api/docs/" + token + "/open-in-app";
  }

  // One request with stderr captured; gives the answer and the log.
  std::pair<Reply, std::string> post(const std::string& path_variable, std::string body = {},
                                     http_test::Headers headers = {}) {
    ScopedEnv path("PATH", path_variable);
    testing::internal::CaptureStderr();
    Reply reply = bridge.request("POST", target, std::move(body), std::move(headers));
    return {reply, testing::internal::GetCapturedStderr()};
  }

  TestBridge bridge;
  fs::path note;
  std::string token;
  std::string target;
};

TEST_F(OpenRoute, SuccessWhateverTheBody) {
  FakeOpener opener("exit 0");
  struct Case {
    std::string body;
    http_test::Headers headers;
  } cases[] = {
      {"", {}},
      {R"({"anything":true})", {{"content-type", "application/json"}}},
      {"not json at all", {{"content-type", "text/plain"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove(opener.args_file());
    const auto [reply, log] = post(opener.path_variable(), c.body, c.headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"opened":true})");
    EXPECT_THAT(reply.own_header_names(),
                testing::ElementsAre("content-type", "referrer-policy", "x-content-type-options"));
    EXPECT_EQ(opener.arguments(), expected_arguments(fs::canonical(note)));
    EXPECT_EQ(log, "");
  }
}

TEST_F(OpenRoute, OpenerFailuresAre502WithALogLine) {
  const std::string failure_body = R"({"error":"open-in-app-failed","message":"Marl could not be opened on this Mac"})";
  {
    FakeOpener opener("exit 4");
    const auto [reply, log] = post(opener.path_variable());
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, failure_body);
    EXPECT_EQ(log, "[marl-bridge] open-in-app failed: open exited with exit status: 4\n");
  }
  {
    test_support::TempDir empty;
    const auto [reply, log] = post(empty.path().string());
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, failure_body);
    EXPECT_EQ(log, "[marl-bridge] open-in-app failed: No such file or directory (os error 2)\n");
  }
  {
    // The file is not checked first: a deleted file still reaches the opener.
    FakeOpener opener("exit 2");
    fs::remove(note);
    const auto [reply, log] = post(opener.path_variable());
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(opener.arguments(), expected_arguments(note));
    EXPECT_THAT(log, HasSubstr("open exited with exit status: 2"));
  }
}

TEST_F(OpenRoute, UnknownTokenStartsNothing) {
  FakeOpener opener("exit 0");
  ScopedEnv path("PATH", opener.path_variable());
  const Reply reply = bridge.request("POST", "/api/docs/nope/open-in-app");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"unknown-token","message":"document token is unknown or expired"})");
  EXPECT_FALSE(opener.arguments());
}

// Opens run beside each other, and a stop lets a request in progress finish
// before the server ends. Each opener waits for a release file, so both are
// seen running at once before the stop, and the stop is seen waiting on them.
TEST_F(OpenRoute, SlowOpensRunSideBySideAndSurviveAStop) {
  // PATH holds only the opener: the script names its tools in full.
  FakeOpener opener(
      "i=0; while [ ! -e \"${0%/*}/release\" ]; do i=$((i + 1)); [ $i -gt 200 ] && exit 1; /bin/sleep 0.05; "
      "done; exit 0");
  ScopedEnv path("PATH", opener.path_variable());
  auto first = std::async(std::launch::async, [&] { return bridge.request("POST", target); });
  auto second = std::async(std::launch::async, [&] { return bridge.request("POST", target); });
  const std::string one_open = expected_arguments(fs::canonical(note));
  EXPECT_TRUE(loopback_test::eventually([&] { return opener.arguments() == one_open + one_open; }))
      << "the two opens did not run side by side";
  auto stopped = std::async(std::launch::async, [&] { return bridge.stop(std::chrono::seconds(5)); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the stop did not wait for the opens in progress";
  test_support::write_file(opener.dir / "release", "");
  EXPECT_TRUE(stopped.get());
  const Reply a = first.get();
  const Reply b = second.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(a.header("connection"), "close");
}

}  // namespace
