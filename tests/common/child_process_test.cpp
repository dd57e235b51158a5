// Starting a child: it gets exactly the streams, descriptors and environment
// it is given, and its status and output come back.
#include "common/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Callers pass O_CLOEXEC or 0. A failed open shows as a false UniqueFd, which the caller checks.
common::UniqueFd open_for_writing(const fs::path& path, int flags) {
  return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | flags, 0600));
}

// Returns the exit code, or -1 when the wait failed or the child did not exit normally (a signal,
// for example).
int exit_code_of(pid_t pid) {
  const auto status = common::wait_child(pid);
  EXPECT_TRUE(status) << status.error().to_string();
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(ChildProcess, OutputIsCapturedWithNoInputAndNoErrors) {
  // The child's input is empty, so cat ends at once. Only standard output comes back; "err" must
  // not appear in it.
  const auto output = common::run_for_output({"/bin/sh", "-c", "cat; echo out; echo err >&2"});
  ASSERT_TRUE(output) << output.error().to_string();
  EXPECT_EQ(*output, "out\n");

  const auto missing = common::run_for_output({"/nonexistent/tool"});
  ASSERT_FALSE(missing);
  // A program that cannot be started is an error carrying ENOENT, not an exit status.
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

TEST(ChildProcess, OnlyHandedDownDescriptorsReachAChildThatClosesOthers) {
  test_support::TempDir dir;
  const common::UniqueFd out = open_for_writing(dir / "out", O_CLOEXEC);
  const common::UniqueFd handed = open_for_writing(dir / "handed", O_CLOEXEC);
  // Left open across exec on purpose: only closing it in the child keeps it out.
  const common::UniqueFd stray = open_for_writing(dir / "stray", 0);
  ASSERT_TRUE(out && handed && stray);
  // Above 3, so mapping it to descriptor 3 in the child really moves it.
  ASSERT_GT(handed.get(), 3);

  common::ChildSetup setup;
  setup.output = common::ChildStream::descriptor(out.get());
  setup.error = common::ChildStream::dev_null();
  setup.handed_down.emplace_back(handed.get(), 3);
  setup.close_others = true;
  // The environment replaces the child's whole environment, which is why HOME prints as "unset".
  setup.environment = std::vector<std::string>{"ONLY=given"};
  // The last echo writes to the stray descriptor's number; with close_others that descriptor is
  // closed in the child, so the shell exits non-zero.
  const std::string script =
      "echo \"$ONLY:${HOME-unset}\"; echo kept >&3; echo leaked >&" + std::to_string(stray.get());
  const auto pid = common::spawn_child({"/bin/sh", "-c", script}, setup);
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_NE(exit_code_of(*pid), 0);  // the stray descriptor is not there
  EXPECT_EQ(test_support::read_file(dir / "out"), "given:unset\n");
  EXPECT_EQ(test_support::read_file(dir / "handed"), "kept\n");
  EXPECT_EQ(test_support::read_file(dir / "stray"), "");
}

TEST(ChildProcess, ProgramIsFoundInPathOnlyWhenAskedAndItsStatusComesBack) {
  common::ChildSetup setup;
  // Without search_path, the bare name "sh" is not looked up and the start fails.
  EXPECT_FALSE(common::spawn_child({"sh", "-c", "exit 0"}, setup));
  setup.search_path = true;
  const auto pid = common::spawn_child({"sh", "-c", "exit 7"}, setup);
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_EQ(exit_code_of(*pid), 7);
  EXPECT_FALSE(common::wait_child(*pid));  // reaped already
}

TEST(ChildProcess, TryWaitSeesARunningChildUntilItEnds) {
  common::UniqueFd read_end, write_end;
  int ends[2];
  // O_CLOEXEC keeps the write end out of the child. If the child held it, cat would never see end
  // of input.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  common::ChildSetup setup;
  setup.input = common::ChildStream::descriptor(read_end.get());
  // The child runs until its input ends, which this test decides.
  const auto pid = common::spawn_child({"/bin/sh", "-c", "cat >/dev/null"}, setup);
  ASSERT_TRUE(pid) << pid.error().to_string();
  // Only the parent's copy is closed; the child still reads from its own.
  read_end.reset();
  const auto running = common::try_wait_child(*pid);
  ASSERT_TRUE(running);
  // A successful result holding nullopt means the child is still running.
  EXPECT_EQ(*running, std::nullopt);

  // Closing the last write end gives cat end of input, so the child exits with status 0.
  write_end.reset();
  std::optional<int> status;
  // The loop polls for up to 1000 × 10 ms, ten seconds, before the test gives up.
  for (int tries = 0; tries < 1000 && !status; ++tries) {
    const auto ended = common::try_wait_child(*pid);
    ASSERT_TRUE(ended);
    status = *ended;
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(common::try_wait_child(*pid));  // gone once reaped
}

}  // namespace
