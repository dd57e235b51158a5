/*
 * Tests how the port holder lookup names the process that listens on a TCP port, through three
 * routes. The first route reads lsof's -Fp output for a process id and turns a command path into a
 * display name. The second runs lsof and then ps, which here are shell scripts that print what
 * each case sets. The third reads a process file system: either the real one, through listeners
 * this test opens, or a tree built by hand whose socket tables and descriptor links the expected
 * names tie together by socket inode.
 */
#include "bridge/system/port_holder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bridge/startup/binding.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::port_holder::display_name;
using bridge::port_holder::pid_from_lsof_output;

// Only the first line that starts with p counts, so a bad first p line gives no id even when a
// valid one follows. Surrounding spaces, one plus sign, a CR before the LF and Unicode spaces are
// tolerated. A second sign, an inner space, trailing letters, an invalid UTF-8 byte and any value
// above 4294967295 are rejected.
TEST(LsofOutput, FirstProcessLineDecides) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"f3\nn127.0.0.1:9898\n", std::nullopt},
      {"p4242\n", 4242},
      {"f3\nx\n\np4242\n", 4242},
      {"p4242", 4242},  // a last line without a newline counts
      {"p4242\r\nf3\r\n", 4242},
      {"p 4242 \n", 4242},
      {"p+4242\n", 4242},
      {"p\xC2\xA0" "4242\xE3\x80\x80\n", 4242},  // Unicode white space is trimmed too
      {"p0\n", 0},
      {"p4294967295\n", 4294967295u},
      // A first "p" line that is no unsigned 32-bit number ends the search.
      {"p\np4242\n", std::nullopt},
      {"p+\np4242\n", std::nullopt},
      {"p-1\np4242\n", std::nullopt},
      {"p++1\n", std::nullopt},
      {"p99999999999\np4242\n", std::nullopt},
      {"p4294967296\n", std::nullopt},
      {"p42x\n", std::nullopt},
      {"p4 2\n", std::nullopt},
      {"p\xFF" "42\n", std::nullopt},
      {" p4242\n", std::nullopt},  // not at the start of the line
  };
  for (const auto& c : cases) {
    // The cases have no names, so the input text itself tags a failure.
    SCOPED_TRACE(c.output);
    EXPECT_EQ(pid_from_lsof_output(c.output), c.pid);
  }
}

// The outermost segment ending in lowercase .app gives the name, as its stem. Matching is case
// sensitive, so Tool.APP falls back to the last file name. Surrounding white space, a trailing
// slash and a trailing dot are dropped. A trailing .., a bare root or an empty path gives nothing.
// An invalid byte is replaced by U+FFFD only when it is in the final name.
TEST(DisplayName, BundleNameElseFileName) {
  struct Case {
    std::string command_path;
    std::optional<std::string> name;
  } cases[] = {
      {"/Applications/Some Tool.app/Contents/MacOS/Some Tool", "Some Tool"},
      {"/Applications/Outer.app/Contents/Library/Inner.app/Contents/MacOS/Inner", "Outer"},
      {"/usr/local/bin/node", "node"},
      {"node", "node"},
      {"  /usr/local/bin/node\n", "node"},
      {"/Applications/Tool.APP/Contents/MacOS/tool", "tool"},
      {"/x/.app/y", ""},  // a bare ".app" segment names an empty bundle
      {"/x/app/y", "y"},
      {"Tool.app", "Tool"},
      {"/usr/bin/", "bin"},
      {"/usr/bin/.", "bin"},
      {"/usr/bin/..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"/opt/caf\xE9/run", "run"},
      {"/opt/bin/caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_path);
    EXPECT_EQ(display_name(c.command_path), c.name);
  }
}

// Stand-ins for lsof and ps that record how they were run and print what the
// case gives them.
class FakeTools : public ::testing::Test {
 protected:
  // Each script saves its arguments one per line to <tool>.args and its standard input to
  // <tool>.stdin, writes a line to standard error and prints <tool>.out. The expected names
  // therefore also show that standard error is never taken as output.
  void SetUp() override {
    for (const char* tool : {"lsof", "ps"}) {
      const fs::path script = dir_ / tool;
      test_support::write_file(script, "#!/bin/sh\n"
                                       "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                       "cat > \"$0.stdin\"\n"
                                       "echo noise >&2\n"
                                       "cat \"$0.out\"\n");
      // Without execute permission the lookup could not start the scripts.
      fs::permissions(script, fs::perms::owner_all);
    }
  }

  // Deleting ps.args first means that its presence afterwards tells whether ps ran in this call.
  // Port 9898 must match the -iTCP argument that the tests check.
  std::optional<std::string> run(const std::string& lsof_out, const std::string& ps_out) {
    test_support::write_file(dir_ / "lsof.out", lsof_out);
    test_support::write_file(dir_ / "ps.out", ps_out);
    fs::remove(dir_ / "ps.args");
    return bridge::port_holder::holder_name_from_tools(9898, {dir_ / "lsof", dir_ / "ps"});
  }

  test_support::TempDir dir_;
};

// lsof is asked for TCP listeners on the port, with numeric output and -Fp fields, and ps for the
// command of the pid it found. An empty lsof.stdin shows that lsof is given no input.
TEST_F(FakeTools, RunsLsofThenPsWithTheirArguments) {
  EXPECT_EQ(run("f3\np4242\n", "/Applications/Some Tool.app/Contents/MacOS/Some Tool\n"), "Some Tool");
  EXPECT_EQ(test_support::read_file(dir_ / "lsof.args"), "-nP\n-iTCP:9898\n-sTCP:LISTEN\n-Fp\n");
  EXPECT_EQ(test_support::read_file(dir_ / "ps.args"), "-o\ncomm=\n-p\n4242\n");
  EXPECT_EQ(test_support::read_file(dir_ / "lsof.stdin"), "");
}

// ps_runs tells how far the chain got. No pid, or an invalid first p line, stops before ps runs.
// An empty ps answer, or a path with no file name, stops after it.
TEST_F(FakeTools, AbsentWheneverAStepFindsNothing) {
  struct Case {
    const char* name;
    std::string lsof_out, ps_out;
    bool ps_runs;
  } cases[] = {
      {"nothing listening", "", "/usr/local/bin/node\n", false},
      {"bad process id", "p-1\np4242\n", "/usr/local/bin/node\n", false},
      {"process gone", "p4242\n", "", true},
      {"path without a file name", "p4242\n", "/usr/..\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.lsof_out, c.ps_out), std::nullopt);
    EXPECT_EQ(fs::exists(dir_ / "ps.args"), c.ps_runs);
  }
}

TEST_F(FakeTools, MissingToolsGiveNoName) {
  // lsof.out holds a pid, so the first lookup would find one if its lsof path existed; a missing
  // tool in either slot gives no name rather than an error.
  test_support::write_file(dir_ / "lsof.out", "p4242\n");
  EXPECT_EQ(bridge::port_holder::holder_name_from_tools(9898, {dir_ / "missing", dir_ / "ps"}), std::nullopt);
  EXPECT_EQ(bridge::port_holder::holder_name_from_tools(9898, {dir_ / "lsof", dir_ / "missing"}), std::nullopt);
}

// The lookup through the process file system, on listeners of this process.
TEST(HolderName, NamesThisTestProgramForItsOwnListener) {
  // The expected name is this test binary's file name as the kernel reports it.
  const std::string own_name = fs::read_symlink("/proc/self/exe").filename().string();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    bridge::BridgeConfig config;
    // The port was reported free, and only the address under test is bound, so the listener that
    // is found belongs to this process.
    config.preferred_port = test_support::free_port();
    config.bind_address = boost::asio::ip::make_address(address);
    config.secondary_address.reset();
    auto bound = bridge::try_bind_preferred(config);
    // bound is an error-or-value whose value may be empty; an error and a taken port both fail
    // here.
    ASSERT_TRUE(bound && bound->has_value());
    EXPECT_EQ(bridge::port_holder::holder_name((*bound)->port), own_name);
  }
}

TEST(HolderName, NothingListeningGivesNoName) {
  // A port with no listener gives no name rather than an error.
  EXPECT_EQ(bridge::port_holder::holder_name(test_support::free_port()), std::nullopt);
}

// A process file system laid out by hand: port 8080 (0x1F90) has an open
// connection held by process 5 and a listener held by process 12; port 8081
// is listened on only over IPv6, by process 20.
class FakeProc : public ::testing::Test {
 protected:
  // The fd links point to socket:[inode], and that inode matches a row's inode column. Process 5's
  // inode 111 sits in the non-listening row, so only process 12 can be named for 8080. The link
  // 12/fd/0 points to something other than a socket, so descriptors that are not sockets must be
  // passed over.
  void SetUp() override {
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    test_support::write_file(
        root() / "net/tcp",
        header +
            "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 111 1 0 20 4 30 10 -1\n"
            "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0 100 0 0 10 0\n");
    test_support::write_file(
        root() / "net/tcp6",
        header +
            "   0: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
            "00:00000000 00000000     0        0 444 1 0 100 0 0 10 0\n");
    link("5/fd/3", "socket:[111]");
    link("12/fd/0", "/dev/null");
    link("12/fd/4", "socket:[222]");
    link("20/fd/7", "socket:[444]");
    link("20/exe", "/usr/local/bin/node");
    fs::create_directories(root() / "self");
  }

  // The tree sits under proc in the temporary directory, so a sibling path serves as a root that
  // does not exist.
  fs::path root() const { return dir_.path() / "proc"; }
  // Parent directories are created first because the names are nested, such as 12/fd/4.
  void link(const std::string& name, const std::string& target) {
    fs::create_directories((root() / name).parent_path());
    fs::create_symlink(target, root() / name);
  }

  test_support::TempDir dir_;
};

// The exe link wins when present: a trailing " (deleted)" is dropped and the bundle rule applies.
// Without the link, the first NUL-separated field of cmdline names the process. With neither, or
// with an empty cmdline, nothing is named.
TEST_F(FakeProc, ListenerHolderNamedByItsExecutableElseItsCommandLine) {
  struct Case {
    const char* name;
    std::optional<std::string> exe, cmdline, expected;
  } cases[] = {
      {"executable", "/Applications/Outer.app/Contents/Library/Inner.app/Contents/MacOS/Inner", std::nullopt, "Outer"},
      {"executable replaced on disk", "/opt/marl/bin/marl-bridge (deleted)", std::nullopt, "marl-bridge"},
      {"executable hidden", std::nullopt, std::string("/usr/bin/python3\0serve.py\0", 26), "python3"},
      {"nothing to name it by", std::nullopt, std::string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This resets what the previous case left; removing an absent path only returns false.
    fs::remove(root() / "12/exe");
    fs::remove(root() / "12/cmdline");
    if (c.exe) link("12/exe", *c.exe);
    // The case string keeps its embedded NULs because it was built with an explicit length.
    if (c.cmdline) test_support::write_file(root() / "12/cmdline", *c.cmdline);
    EXPECT_EQ(bridge::port_holder::holder_name_from_proc(8080, root()), c.expected);
  }
}

// Port 8081 appears only in tcp6, so finding process 20 shows that table is read. Port 8082
// appears in neither table, and a root that does not exist gives no name rather than an error.
TEST_F(FakeProc, ReadsTheIpv6TableAndIgnoresOtherPorts) {
  EXPECT_EQ(bridge::port_holder::holder_name_from_proc(8081, root()), "node");
  EXPECT_EQ(bridge::port_holder::holder_name_from_proc(8082, root()), std::nullopt);
  EXPECT_EQ(bridge::port_holder::holder_name_from_proc(8080, dir_.path() / "missing"), std::nullopt);
}

}  // namespace
