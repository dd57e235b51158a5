// Ownership between processes: the proof check, the claim, and stopping a
// stale background helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/startup/binding.h"
#include "bridge/startup/bridge.h"
#include "bridge/startup/discovery.h"
#include "bridge/ownership/claim.h"
#include "bridge/runtime/runtime.h"
#include "bridge/secrets/secrets.h"
#include "support/loopback_support.h"
#include "support/other_user.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace loopback_test;
using bridge::BridgeConfig;
using bridge::BridgeHandle;
using bridge::discovery::DiscoveryRecord;
using bridge::runtime::BridgeOwnerKind;
using bridge::runtime::BridgeRuntimeMetadata;
namespace ownership = bridge::ownership;

// The proxy secret record_on gives a record unless told otherwise; the scripted answers compute
// their proofs from it.
constexpr std::string_view kSecret = "5555555555555555555555555555555555555555555555555555555555555555";

// The helper program's path is fixed at compile time by MARL_BRIDGE_TEST_HELPER; tests run it as a
// child process with the commands "claim", "serve" and "idle".
const char* helper_path() { return MARL_BRIDGE_TEST_HELPER; }

std::shared_ptr<const bridge::http::BridgeAssetProvider> assets_in(const fs::path& dir) {
  return std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(dir);
}

// Each call takes both ports fresh from free_port, so tests in one process do not share a
// preferred or fallback port.
BridgeConfig config_on_free_ports() {
  BridgeConfig config;
  config.preferred_port = test_support::free_port();
  config.fallback_ports = {test_support::free_port()};
  config.secondary_address.reset();
  config.reclaim_interval = std::chrono::milliseconds(100);
  return config;
}

// A bridge of this process on a free port, announced in `app_data_dir`.
BridgeHandle start_bridge(const fs::path& app_data_dir, BridgeRuntimeMetadata owner) {
  // The result is nested: the outer layer fails on an error and the inner one may be empty; either
  // way the test throws, since serve_on_listeners needs the bound listeners themselves.
  auto bound = bridge::try_bind_preferred(config_on_free_ports());
  if (!bound || !*bound) throw std::runtime_error("no free port");
  auto handle = bridge::serve_on_listeners(std::move(**bound), app_data_dir, assets_in(app_data_dir), std::move(owner));
  if (!handle) throw std::runtime_error(handle.error().to_string());
  return std::move(*handle);
}

// The record's proxy secret is the one given, and it is what the proof check expects the peer at
// that port to prove; the other fields are fixed.
DiscoveryRecord record_on(std::uint16_t port, std::string_view proxy_secret = kSecret) {
  return DiscoveryRecord::create(port, std::string(64, 'a'), std::string(proxy_secret), 1,
                                 bridge::runtime::background_helper_metadata());
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- the proof check ------------------------------------------------------------

struct AnswerCase {
  const char* name;
  // PROOF, UPPERPROOF and OTHERPROOF stand for the proof of the request's
  // nonce, the same in upper case, and a proof under another secret.
  std::string answer;
  bool genuine;
};

// Its port and processId differ from the scripted server's, and the check still accepts the
// answer, so neither has to match the record.
const std::string kGoodBody = R"({"status":"ok","version":1,"port":1,"processId":7,"proof":"PROOF"})";

class OwnerProofAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(OwnerProofAnswers, JudgesTheAnswer) {
  // The handler runs for each request and builds its answer from that request's nonce, since every
  // probe carries a fresh one.
  ScriptedServer server([](const std::string& request) -> std::optional<std::string> {
    const std::string nonce = nonce_of(request);
    const std::string proof = bridge::owner_proof(kSecret, nonce);
    std::string upper = proof;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string answer = GetParam().answer;
    // UPPERPROOF and OTHERPROOF are replaced before PROOF, since PROOF is part of both; replacing
    // it first would leave "UPPER" or "OTHER" in front of a lower-case proof.
    answer = replace_all(answer, "UPPERPROOF", upper);
    answer = replace_all(answer, "OTHERPROOF", bridge::owner_proof("another secret", nonce));
    return replace_all(answer, "PROOF", proof);
  });
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(ownership::is_genuine_healthy_owner(record_on(server.port())), GetParam().genuine);
}

// The accepted answers show what the check needs: a status line with a reason phrase and a
// complete head, then status "ok", version 1 and the exact lower-case proof, as an object or as an
// array in that order; only whitespace may follow the body, and a duplicate key or invalid UTF-8
// in a header fails it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerProofAnswers,
    testing::Values(
        AnswerCase{"StatusWithReason", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + kGoodBody, true},
        AnswerCase{"HeadOfOneLine", "HTTP/1.1 200 OK\r\n\r\n" + kGoodBody, true},
        AnswerCase{"OtherKeysIgnored",
                   "HTTP/1.1 200 OK\r\n\r\n"
                   R"({"owner":{"ownerKind":"app"},"status":"ok","port":9,"version":1,"proof":"PROOF"})",
                   true},
        AnswerCase{"ArrayForm", "HTTP/1.1 200 OK\r\n\r\n[\"ok\",1,\"PROOF\"]", true},
        AnswerCase{"TrailingWhitespace", "HTTP/1.1 200 OK\r\n\r\n" + kGoodBody + " \r\n", true},
        AnswerCase{"NoReasonPhrase", "HTTP/1.1 200\r\n\r\n" + kGoodBody, false},
        AnswerCase{"NotFound", "HTTP/1.1 404 Not Found\r\n\r\n" + kGoodBody, false},
        AnswerCase{"NoEndOfHead", "HTTP/1.1 200 OK\r\n" + kGoodBody, false},
        AnswerCase{"EmptyHead", "\r\n\r\n" + kGoodBody, false},
        AnswerCase{"UpperCaseProof", "HTTP/1.1 200 OK\r\n\r\n" + replace_all(kGoodBody, "PROOF", "UPPERPROOF"), false},
        AnswerCase{"ProofUnderAnotherSecret",
                   "HTTP/1.1 200 OK\r\n\r\n" + replace_all(kGoodBody, "PROOF", "OTHERPROOF"), false},
        AnswerCase{"TextAfterTheBody", "HTTP/1.1 200 OK\r\n\r\n" + kGoodBody + " more", false},
        AnswerCase{"StatusNotExactlyOk", "HTTP/1.1 200 OK\r\n\r\n" + replace_all(kGoodBody, "\"ok\"", "\"OK\""), false},
        AnswerCase{"OtherVersion", "HTTP/1.1 200 OK\r\n\r\n" + replace_all(kGoodBody, ":1,", ":2,"), false},
        AnswerCase{"NoProof", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"version\":1}", false},
        AnswerCase{"NullProof", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"version\":1,\"proof\":null}", false},
        AnswerCase{"DuplicateKey",
                   "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"status\":\"ok\",\"version\":1,\"proof\":\"PROOF\"}",
                   false},
        AnswerCase{"InvalidUtf8", "HTTP/1.1 200 OK\r\nx-name: \xff\r\n\r\n" + kGoodBody, false},
        AnswerCase{"UnrelatedJson", "HTTP/1.1 200 OK\r\n\r\n{\"hello\":\"world\"}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnerProof, SendsOneFreshNonceInTheProbeRequest) {
  ScriptedServer server([](const std::string&) { return std::optional<std::string>("HTTP/1.1 404 Not Found\r\n\r\n"); });
  ASSERT_TRUE(server.listening());
  EXPECT_FALSE(ownership::is_genuine_healthy_owner(record_on(server.port())));
  EXPECT_FALSE(ownership::is_genuine_healthy_owner(record_on(server.port())));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string nonce = nonce_of(requests[0]);
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  EXPECT_EQ(requests[0], "GET /health?nonce=" + nonce + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(nonce_of(requests[1]), nonce);
}

// Nothing listens on a fresh free port, so the connection fails and the check answers false
// instead of raising an error.
TEST(OwnerProof, NobodyListeningIsNotGenuine) {
  EXPECT_FALSE(ownership::is_genuine_healthy_owner(record_on(test_support::free_port())));
}

// The handler never answers, so only the check's own read timeout ends the wait; the bounds accept
// anything from 900 ms to just under 2.5 s.
TEST(OwnerProof, ASilentPeerIsGivenUpAfterTheReadTimeout) {
  ScriptedServer server([](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(server.listening());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(ownership::is_genuine_healthy_owner(record_on(server.port())));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}

// The record a running bridge writes holds its own proxy secret, which it proves; an empty secret
// or another one makes the same bridge fail the check.
TEST(OwnerProof, ARunningBridgeProvesOnlyItsOwnSecret) {
  test_support::TempDir dir;
  BridgeHandle handle = start_bridge(dir.path(), bridge::runtime::background_helper_metadata());
  DiscoveryRecord record = handle.record;
  EXPECT_TRUE(ownership::is_genuine_healthy_owner(record));
  record.proxy_secret.clear();  // a discovery file without proxySecret
  EXPECT_FALSE(ownership::is_genuine_healthy_owner(record));
  record.proxy_secret = std::string(kSecret);
  EXPECT_FALSE(ownership::is_genuine_healthy_owner(record));
}

// ---- the claim ------------------------------------------------------------------

std::expected<ownership::OwnershipClaim, bridge::BridgeStartError> claim_in(const fs::path& dir, BridgeConfig config) {
  // Claims on behalf of a background helper, serving assets from the same directory that holds the
  // discovery file.
  return ownership::try_claim_ownership(dir, std::move(config), assets_in(dir),
                                        bridge::runtime::background_helper_metadata());
}

TEST(OwnershipClaim, ClaimsThePreferredPortWhenNobodyOwnsTheBridge) {
  test_support::TempDir dir;
  const BridgeConfig config = config_on_free_ports();
  auto claimed = claim_in(dir.path(), config);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  auto* won = std::get_if<ownership::Claimed>(&*claimed);
  ASSERT_NE(won, nullptr);
  EXPECT_EQ(won->handle.record.port, config.preferred_port);
  EXPECT_EQ(bridge::discovery::load_from(dir.path() / "browser_bridge.json")->port, config.preferred_port);
  EXPECT_TRUE(ownership::is_genuine_healthy_owner(won->handle.record));
}

// The running owner sits on a free port of its own; the claim finds it through the discovery file,
// returns AlreadyOwned with its record and leaves the preferred port unbound.
TEST(OwnershipClaim, LeavesAGenuineOwnerOnAnotherPortAlone) {
  test_support::TempDir dir;
  BridgeHandle owner = start_bridge(dir.path(), BridgeRuntimeMetadata{BridgeOwnerKind::App, "Marl", "0.1.0"});
  const BridgeConfig config = config_on_free_ports();
  auto claimed = claim_in(dir.path(), config);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  auto* owned = std::get_if<ownership::AlreadyOwned>(&*claimed);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->record, owner.record);
  EXPECT_FALSE(accepts_connections(config.preferred_port));
}

struct UnrelatedServerCase {
  const char* name;
  bool on_preferred_port;
};

class OwnershipClaimUnrelated : public testing::TestWithParam<UnrelatedServerCase> {};

TEST_P(OwnershipClaimUnrelated, AnUnrelatedServerIsNoOwner) {
  test_support::TempDir dir;
  const BridgeConfig config = config_on_free_ports();
  // The unrelated server answers status "ok" and version 1 but no proof; in one case it takes the
  // preferred port, in the other it is given port 0.
  ScriptedServer unrelated(
      [](const std::string&) {
        return std::optional<std::string>(
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n{\"status\":\"ok\",\"version\":1,\"app\":\"x\"}");
      },
      GetParam().on_preferred_port ? config.preferred_port : 0);
  ASSERT_TRUE(unrelated.listening());
  // The discovery file points at the unrelated server, so the claim must probe it (its requests
  // are not empty) and, getting no proof, claim anyway.
  ASSERT_TRUE(bridge::discovery::persist_to(record_on(unrelated.port()), dir.path() / "browser_bridge.json"));

  auto claimed = claim_in(dir.path(), config);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  auto* won = std::get_if<ownership::Claimed>(&*claimed);
  ASSERT_NE(won, nullptr);
  // When the unrelated server holds the preferred port, the claim falls back to the first fallback
  // port; otherwise it takes the preferred one.
  const std::uint16_t expected = GetParam().on_preferred_port ? config.fallback_ports[0] : config.preferred_port;
  EXPECT_EQ(won->handle.record.port, expected);
  EXPECT_EQ(bridge::discovery::load_from(dir.path() / "browser_bridge.json")->port, expected);
  EXPECT_FALSE(unrelated.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnershipClaimUnrelated,
                         testing::Values(UnrelatedServerCase{"OnThePreferredPort", true},
                                         UnrelatedServerCase{"OnAnotherPort", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A non-loopback address is refused as a Listener error of kind InvalidInput before anything is
// written, so no discovery file appears.
TEST(OwnershipClaim, RefusesABindAddressThatIsNotLoopback) {
  test_support::TempDir dir;
  BridgeConfig config = config_on_free_ports();
  config.bind_address = boost::asio::ip::make_address("10.0.0.1");
  auto claimed = claim_in(dir.path(), config);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().error_case, bridge::BridgeStartError::Case::Listener);
  EXPECT_EQ(claimed.error().io.kind, common::IoErrorKind::InvalidInput);
  EXPECT_EQ(claimed.error().io.to_string(), "bridge bind address must be loopback");
  EXPECT_FALSE(fs::exists(dir.path() / "browser_bridge.json"));
}

TEST(OwnershipClaim, TwoProcessesRacingNeverOwnOnePortTogether) {
  // Five rounds, each with fresh ports and directory; both helpers get the same arguments and wait
  // for "go", written to both back to back so their claims overlap.
  for (int round = 0; round < 5; ++round) {
    test_support::TempDir dir;
    const std::string preferred = std::to_string(test_support::free_port());
    const std::string fallback = std::to_string(test_support::free_port());
    const std::vector<std::string> args{"claim", dir.path().string(), preferred, fallback};
    ChildProcess first(helper_path(), args);
    ChildProcess second(helper_path(), args);
    ASSERT_TRUE(first.started() && second.started());
    first.write_line("go");
    second.write_line("go");
    const auto a = first.read_line();
    const auto b = second.read_line();
    ASSERT_TRUE(a && b);
    // The loser finds the preferred port owned, or serves a port of its own.
    // Two processes writing the discovery file at the same moment may make
    // one start fail; the serve loop then simply tries again.
    std::vector<std::string> claimed;
    // Each helper reports one line, "claimed <port>", "owned <port>" or an error, and substr(8)
    // drops the "claimed " prefix; an owned line must name the preferred port, and the only error
    // allowed is a failed discovery-file write.
    for (const std::string& outcome : {*a, *b}) {
      if (outcome.starts_with("claimed ")) {
        claimed.push_back(outcome.substr(8));
      } else if (outcome.starts_with("owned ")) {
        EXPECT_EQ(outcome, "owned " + preferred);
      } else {
        EXPECT_TRUE(outcome.starts_with("error bridge discovery file write failed")) << outcome;
      }
    }
    for (const auto& port : claimed) EXPECT_TRUE(port == preferred || port == fallback) << port << " p=" << preferred << " f=" << fallback << " " << *a << " / " << *b;
    // Both may claim only when they hold different ports.
    if (claimed.size() == 2) {
      EXPECT_NE(claimed[0], claimed[1]) << *a << " / " << *b;
    }
  }
}

// ---- stale-helper displacement -----------------------------------------------

// The test helper run through a link named marl-bridge in `dir`, as a
// background helper is run: only such a process is ever signalled.
std::string helper_as_marl_bridge(const fs::path& dir) {
  // The link is made once per directory and then reused; a helper started through it runs under
  // that name, which displacement requires before it signals anything.
  const fs::path link = dir / "marl-bridge";
  if (!fs::is_symlink(link)) fs::create_symlink(helper_path(), link);
  return link.string();
}

// A bridge in a helper process, announced in `app_data_dir`.
struct HelperBridge {
  // process uses program_dir.path() in its initializer, which works only because program_dir is
  // declared above process and so is constructed first.
  HelperBridge(const fs::path& app_data_dir, const std::string& kind, const std::string& build)
      : process(helper_as_marl_bridge(program_dir.path()),
                {"serve", app_data_dir.string(), std::to_string(test_support::free_port()), kind, build}) {
    // The helper's first line tells whether it serves; serving() checks its prefix.
    line = process.read_line();
  }
  bool serving() const { return line && line->starts_with("serving "); }

  test_support::TempDir program_dir;
  ChildProcess process;
  std::optional<std::string> line;
};

struct HelperCase {
  const char* name;
  const char* kind;
  const char* build;
  bool displaced;
};

class StaleHelperDisplacement : public testing::TestWithParam<HelperCase> {};

// Only a background helper of another build is stopped; in these cases "0.2.0" counts as the
// running build, and app owners of any build are left alone.
TEST_P(StaleHelperDisplacement, StopsOnlyAGenuineHelperOfAnotherBuild) {
  test_support::TempDir dir;
  HelperBridge helper(dir.path(), GetParam().kind, GetParam().build);
  ASSERT_TRUE(helper.serving()) << helper.line.value_or("no output");
  auto record = bridge::discovery::load_from(dir.path() / "browser_bridge.json");
  ASSERT_TRUE(record.has_value());
  // The record must name the helper's own process id, since displacement signals whatever process
  // the record names.
  ASSERT_EQ(record->process_id, static_cast<std::uint32_t>(helper.process.pid()));

  // A displaced helper must end by SIGTERM within 5 s; one left alone must still run after 200 ms.
  EXPECT_EQ(ownership::displace_stale_helper_owner(dir.path()), GetParam().displaced);
  if (GetParam().displaced) {
    const auto status = helper.process.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  } else {
    EXPECT_FALSE(helper.process.wait_exit(200ms).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleHelperDisplacement,
                         testing::Values(HelperCase{"HelperOfAnotherBuild", "backgroundHelper", "0.1.0", true},
                                         HelperCase{"HelperOfThisBuild", "backgroundHelper", "0.2.0", false},
                                         HelperCase{"AppOfAnotherBuild", "app", "0.1.0", false},
                                         HelperCase{"AppOpenCompatibility", "appOpenCompatibility", "0.1.0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The helper is of another build, but its record now carries a proxy secret it does not hold, so
// it cannot prove itself and is not signalled.
TEST(StaleHelper, AHelperThatCannotProveItselfIsLeftAlone) {
  test_support::TempDir dir;
  HelperBridge helper(dir.path(), "backgroundHelper", "0.1.0");
  ASSERT_TRUE(helper.serving()) << helper.line.value_or("no output");
  auto record = bridge::discovery::load_from(dir.path() / "browser_bridge.json");
  ASSERT_TRUE(record.has_value());
  record->proxy_secret = std::string(kSecret);
  ASSERT_TRUE(bridge::discovery::persist_to(*record, dir.path() / "browser_bridge.json"));

  EXPECT_FALSE(ownership::displace_stale_helper_owner(dir.path()));
  EXPECT_FALSE(helper.process.wait_exit(200ms).has_value());
}

// With no discovery file there is no record to act on, and the call answers false.
TEST(StaleHelper, WithoutADiscoveryFileNothingHappens) {
  test_support::TempDir dir;
  EXPECT_FALSE(ownership::displace_stale_helper_owner(dir.path()));
}

// The signalling program is replaced by a script that records its
// arguments, so that no real process is ever at risk.
class StaleHelperSignal : public testing::Test {
 protected:
  // The in-process bridge is announced as a background helper of an old build; each test then
  // writes a chosen process id into its record to aim displacement at that process.
  void SetUp() override {
    bridge_.emplace(start_bridge(dir.path(), BridgeRuntimeMetadata{BridgeOwnerKind::BackgroundHelper, "Old", "0.1.0"}));
  }

  // Each call rewrites the same kill.sh, which appends its arguments to kill.log and exits with
  // exit_status; owner_all makes it executable.
  fs::path kill_script(int exit_status) {
    const fs::path script = dir.path() / "kill.sh";
    test_support::write_file(script, "#!/bin/sh\necho \"$@\" >> '" + log().string() + "'\nexit " +
                                         std::to_string(exit_status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  fs::path log() const { return dir.path() / "kill.log"; }
  // Empty when the script never ran, since only its runs create the log.
  std::string logged() const { return fs::exists(log()) ? test_support::read_file(log()) : ""; }

  // Only the process id changes; an ASSERT failure here returns from this helper, not from the
  // test.
  void record_process_id(std::uint32_t process_id) {
    DiscoveryRecord record = bridge_->record;
    record.process_id = process_id;
    ASSERT_TRUE(bridge::discovery::persist_to(record, bridge_->discovery_file));
  }

  test_support::TempDir dir;
  std::optional<BridgeHandle> bridge_;
};

TEST_F(StaleHelperSignal, NeverSignalsProcessIdsThatWouldHitOtherProcesses) {
  // Zero, one and this process's own id, plus two that as a 32-bit pid_t turn negative,
  // -2147483648 and -1; kill with 0 or a negative id reaches a process group or every process it
  // may signal.
  const std::uint32_t ids[] = {0, 1, static_cast<std::uint32_t>(::getpid()), 2147483648u, 4294967295u};
  const fs::path script = kill_script(0);
  for (std::uint32_t id : ids) {
    record_process_id(id);
    EXPECT_FALSE(ownership::displace_stale_helper_owner_using(dir.path(), script)) << id;
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(StaleHelperSignal, ReportsWhetherTheSignallingProgramSucceeded) {
  // A real helper run through the link with "serve" passes every check; the script, not a real
  // signal, receives "-TERM <pid>".
  ChildProcess helper(helper_as_marl_bridge(dir.path()), {"serve"});
  const auto id = static_cast<std::uint32_t>(helper.pid());
  record_process_id(id);
  EXPECT_TRUE(ownership::displace_stale_helper_owner_using(dir.path(), kill_script(0)));
  EXPECT_EQ(logged(), "-TERM " + std::to_string(id) + "\n");
  // A script exiting 1, or a program that does not exist, makes the call answer false.
  EXPECT_FALSE(ownership::displace_stale_helper_owner_using(dir.path(), kill_script(1)));
  EXPECT_FALSE(ownership::displace_stale_helper_owner_using(dir.path(), dir.path() / "missing-kill"));
}

// The record names a process that is not this user's `marl-bridge serve`
// (another of its programs, or another user's helper): it is never
// signalled, with the real signalling program too.
TEST_F(StaleHelperSignal, SignalsOnlyThisUsersMarlBridgeServe) {
  // Two processes that must be left alone: the helper under its own name, and the helper under the
  // link but with "idle" instead of "serve".
  ChildProcess other_program(helper_path(), {"serve"});
  ChildProcess other_command(helper_as_marl_bridge(dir.path()), {"idle"});
  std::vector<std::pair<std::string, pid_t>> victims{{"another program", other_program.pid()},
                                                     {"marl-bridge with another command", other_command.pid()}};
  test_support::TempDir theirs_dir;
  std::optional<test_support::OtherUserProcess> theirs;
  // Only as root can the test start a process as another user; the directory is opened to others
  // for traversal, and the program copy is made readable and executable by them.
  if (::geteuid() == 0) {
    fs::permissions(theirs_dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path program = theirs_dir / "marl-bridge";
    fs::copy_file(helper_path(), program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    auto started = test_support::OtherUserProcess::start(program, {"serve"});
    ASSERT_TRUE(started) << "could not run the program as the other user";
    theirs.emplace(std::move(*started));
    victims.emplace_back("another user's marl-bridge serve", theirs->pid());
  }
  for (const auto& [what, pid] : victims) {
    SCOPED_TRACE(what);
    record_process_id(static_cast<std::uint32_t>(pid));
    EXPECT_FALSE(ownership::displace_stale_helper_owner_using(dir.path(), kill_script(0)));
    // Both the script and the real signalling program are tried; kill(pid, 0) sends no signal and
    // returns 0 while the process exists.
    EXPECT_FALSE(ownership::displace_stale_helper_owner(dir.path()));
    EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  }
  // The script never ran, and both processes of this user still run.
  EXPECT_EQ(logged(), "");
  EXPECT_TRUE(other_program.running());
  EXPECT_TRUE(other_command.running());
}

}  // namespace
