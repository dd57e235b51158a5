/*
 * Tests the command-line bridge client: how raw HTTP answers are parsed, the exact request text
 * sent to a loopback peer, and the error texts for a closed port and for access blocked by a
 * sandbox. It also checks health checks that accept only a healthy answer from this build on the
 * asked port, the reading of discovery files, and the rule that a healthy answer must come from
 * the process that the discovery record names. ScriptedServer peers answer each connection through
 * a script and keep the requests they received. HealthyProcess stands in for the client where only
 * the health answer matters.
 */
#include "cli/bridge_client.h"

#include <gtest/gtest.h>

#include <string>

#include "support/loopback_support.h"
#include "support/support.h"

namespace {

using marl_bridge::kNotAnswering;

using loopback_test::ScriptedServer;

// A peer that answers every connection with a fixed text.
ScriptedServer::Script answering(std::string answer) {
  // The answer is captured by value, so the script does not depend on the argument's lifetime.
  return [answer](const std::string&) { return std::optional<std::string>(answer); };
}

struct AnswerCase {
  const char* name;
  std::string answer;
  // A status of -1 marks an error case, and body_or_error then holds the error text.
  int status;  // -1: error expected
  std::string body_or_error;
};

// The status is the second token of the first line; it may carry a plus sign but no minus, no
// letters and no value above 65535. A bare LF ends the status line. A missing blank line is an
// invalid response, not an invalid status. A chunked body is returned undecoded.
TEST(HttpAnswer, StatusLineAndBodyRules) {
  const AnswerCase cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", 200, "{}"},
      {"plus", "HTTP/1.1 +200 OK\r\n\r\nx", 200, "x"},
      {"bare_lf_line", "HTTP/1.1 404 Not Found\nx: y\r\n\r\nbody", 404, "body"},
      {"letter", "HTTP/1.1 2OO OK\r\n\r\n", -1, "Marl Bridge returned an invalid HTTP status"},
      {"minus", "HTTP/1.1 -200 OK\r\n\r\n", -1, "Marl Bridge returned an invalid HTTP status"},
      {"too_big", "HTTP/1.1 65536 OK\r\n\r\n", -1, "Marl Bridge returned an invalid HTTP status"},
      {"one_word", "HTTP/1.1\r\n\r\n", -1, "Marl Bridge returned an invalid HTTP status"},
      {"empty_head", "\r\n\r\nbody", -1, "Marl Bridge returned an invalid HTTP status"},
      {"no_blank_line", "HTTP/1.1 200 OK\r\n", -1, "Marl Bridge returned an invalid HTTP response"},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200,
       "2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = marl_bridge::parse_http_answer(c.answer);
    if (c.status < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.body_or_error);
    } else {
      // On failure the error text is streamed, so the case shows why.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body_or_error);
    }
  }
}

// The peer keeps the bytes exactly as received. Content-Length 7 is the byte length of {"a":1},
// and the body hello, which has no length header, shows that the client reads until the peer
// closes.
TEST(HttpRequest, SendsTheFixedRequestTextAndReadsToTheEnd) {
  ScriptedServer peer(answering("HTTP/1.1 200 OK\r\n\r\nhello"));
  auto r = marl_bridge::http_request(peer.port(), "POST", "/api/register", std::string("{\"a\":1}"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "hello");
  const std::string p = std::to_string(peer.port());
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], "POST /api/register HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                "\r\nConnection: close\r\nAccept: application/json\r\nContent-Type: "
                                "application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
}

// A port that nobody listens on yields the shared kNotAnswering text rather than the OS connection
// error.
TEST(HttpRequest, NothingListeningIsTheNotAnsweringText) {
  auto r = marl_bridge::http_request(test_support::free_port(), "GET", "/health", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNotAnswering);
}

// The port fills both the address in the first sentence and the allowance hint; without a port,
// the hint names only the address. EACCES counts as blocked by the sandbox, while other errors
// read as the context, a colon and the OS message with its number.
TEST(SandboxMessage, NamesTheTargetInBothSlots) {
  const std::string text = marl_bridge::sandbox_blocked_message(9898);
  EXPECT_TRUE(text.starts_with("Marl Bridge access was blocked by the agent sandbox (permission denied). The call "
                               "is a loopback HTTP request to 127.0.0.1:9898 \u2014 the user's own"));
  EXPECT_NE(text.find("(allowing 127.0.0.1:9898 is sufficient)"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Do not repair Marl for this error."));
  EXPECT_NE(marl_bridge::sandbox_blocked_message(std::nullopt).find("(allowing 127.0.0.1 is sufficient)"),
            std::string::npos);
  EXPECT_TRUE(marl_bridge::bridge_io_error(7, "ctx", common::IoError::from_os(EACCES)).is_sandbox_blocked());
  EXPECT_EQ(marl_bridge::bridge_io_error(7, "Could not read bridge response", common::IoError::from_os(ECONNRESET))
                .text(),
            "Could not read bridge response: Connection reset by peer (os error 104)");
}

// Builds a health body with the fields that the client checks; processId and proof are fixed.
std::string health_body(const std::string& status, int version, int port, const std::string& kind,
                        const std::string& build) {
  return R"({"status":")" + status + R"(","version":)" + std::to_string(version) + R"(,"port":)" +
         std::to_string(port) + R"(,"processId":5,"owner":{"ownerKind":")" + kind +
         R"(","ownerLabel":"x","buildVersion":")" + build + R"("},"proof":"ignored"})";
}

// Only a 200 answer whose status is exactly ok, with version 1 and the asked port, passes; any
// other mismatch reads as not answering. A different build, whether older or newer, gives the
// stale text that names the owner kind and build, for the app kind as well as the helper.
TEST(Health, AcceptsOnlyAHealthyBridgeOfThisBuild) {
  struct Case {
    const char* name;
    std::string status_line;
    std::string status;
    int version;
    bool same_port;
    std::string kind, build;
    std::string error;  // empty: accepted
  } cases[] = {
      {"healthy", "200 OK", "ok", 1, true, "backgroundHelper", "0.2.0", ""},
      {"not_200", "503 Unavailable", "ok", 1, true, "app", "0.2.0", std::string(kNotAnswering)},
      {"status_case", "200 OK", "OK", 1, true, "app", "0.2.0", std::string(kNotAnswering)},
      {"version_2", "200 OK", "ok", 2, true, "app", "0.2.0", std::string(kNotAnswering)},
      {"other_port", "200 OK", "ok", 1, false, "app", "0.2.0", std::string(kNotAnswering)},
      {"stale_helper", "200 OK", "ok", 1, true, "backgroundHelper", "0.1.9",
       "Marl Bridge helper is stale: BackgroundHelper 0.1.9. Starting the current helper."},
      {"stale_app", "200 OK", "ok", 1, true, "app", "0.3.0",
       "Marl Bridge helper is stale: App 0.3.0. Starting the current helper."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer names the port the peer listens on (or the next one).
    ScriptedServer* self = nullptr;
    ScriptedServer p([&c, &self](const std::string&) {
      const int body_port = c.same_port ? self->port() : self->port() + 1;
      return std::optional<std::string>("HTTP/1.1 " + c.status_line + "\r\n\r\n" +
                                        health_body(c.status, c.version, body_port, c.kind, c.build));
    });
    self = &p;
    {
      marl_bridge::HttpBridgeClient client;
      auto r = client.health(p.port());
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
      }
      // Each health check makes one GET with an explicit Content-Length of 0.
      ASSERT_EQ(p.requests().size(), 1u);
      EXPECT_TRUE(p.requests()[0].starts_with("GET /health HTTP/1.1\r\n"));
      EXPECT_NE(p.requests()[0].find("Content-Length: 0\r\n"), std::string::npos);
    }
  }
}

// A missing file reads as not answering, while proxySecret may be absent and unknown keys are
// ignored. A version other than 1 has its own text, and a missing registrationSecret or broken
// JSON is invalid. The error here is a plain string, not the client's error type.
TEST(LoadDiscovery, ReadingRules) {
  test_support::TempDir dir;
  const auto path = dir / "browser_bridge.json";
  const std::string owner = R"("owner":{"ownerKind":"app","ownerLabel":"Marl","buildVersion":"0.2.0"})";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, std::string(kNotAnswering)},
      {"no_proxy_secret",
       R"({"version":1,"port":9898,"registrationSecret":"r","processId":1,"startedAtUnixMs":2,)" + owner + "}", ""},
      {"extra_key",
       R"({"x":[1],"version":1,"port":9898,"registrationSecret":"r","proxySecret":"p","processId":1,"startedAtUnixMs":2,)" +
           owner + "}",
       ""},
      {"version_2",
       R"({"version":2,"port":9898,"registrationSecret":"r","processId":1,"startedAtUnixMs":2,)" + owner + "}",
       "Marl Bridge discovery version is not supported"},
      {"no_registration_secret", R"({"version":1,"port":9898,"processId":1,"startedAtUnixMs":2,)" + owner + "}",
       "Marl Bridge discovery is invalid"},
      {"not_json", "{", "Marl Bridge discovery is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so each case sees only its own content or none.
    std::filesystem::remove(path);
    if (c.content) test_support::write_file(path, *c.content);
    auto r = marl_bridge::load_discovery(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A bridge client whose health answer is healthy and names one process.
struct HealthyProcess final : marl_bridge::BridgeClient {
  explicit HealthyProcess(std::uint32_t pid) : process_id(pid) {}
  // Answers for any port, echoing that port back with this build's background-helper owner, so
  // only process_id differs between uses.
  std::expected<marl_bridge::HealthResponse, marl_bridge::BridgeClientError> health(std::uint16_t port) const override {
    return marl_bridge::HealthResponse{
        "ok", 1, port, process_id,
        {bridge::runtime::BridgeOwnerKind::BackgroundHelper, "Marl background bridge", "0.2.0"}};
  }
  std::uint32_t process_id;
};

// A helper that has just started answers on the port of its predecessor's
// record before it writes its own: that answer is not the recorded bridge's.
TEST(HealthyDiscovery, TheAnswerMustComeFromTheRecordedProcess) {
  test_support::TempDir dir;
  const auto path = dir / "browser_bridge.json";
  test_support::write_file(path, R"({"version":1,"port":9898,"registrationSecret":"r","processId":41,)"
                                 R"("startedAtUnixMs":2,"owner":{"ownerKind":"backgroundHelper",)"
                                 R"("ownerLabel":"Marl background bridge","buildVersion":"0.2.0"}})");
  // The record names process 41: a healthy answer from process 41 yields the record with its
  // secret, while one from process 42 reads as not answering.
  auto same = marl_bridge::healthy_discovery(path, HealthyProcess(41));
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->registration_secret, "r");
  auto other = marl_bridge::healthy_discovery(path, HealthyProcess(42));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kNotAnswering);
}

}  // namespace
