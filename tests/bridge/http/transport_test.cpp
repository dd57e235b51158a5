// The server behind a stub application: it does what the application
// decides on each head, hands a body over whole, and refuses one over the
// application's limit.
#include <gtest/gtest.h>

#include <any>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/http/application.h"
#include "bridge/http/test_harness.h"

namespace {

namespace http = bridge::http;
using namespace std::chrono_literals;
using http_test::RawConnection;
using http_test::TestBridge;

// Answers "/now" and "/now-and-close" from the head; drops the body of
// "/dropped"; reads the body of any other target, up to its limit. Its
// answer names the target (what on_head bound) and the size of the body it
// was handed.
class StubApplication final : public http::Application {
 public:
  // Every target but "/now", "/now-and-close" and "/dropped" reads its body up to this limit; a
  // longer body is refused with 413 by the server, and answer() never runs for it.
  explicit StubApplication(std::size_t body_limit) : body_limit_(body_limit) {}

  // Whatever on_head puts in AnswerAfterBody's second field comes back to answer() as
  // request.binding; here it is the target string, so the answer can name the target without
  // reading the request again.
  http::HeadDecision on_head(const http::beast_http::request_header<>& head,
                             std::optional<std::uint64_t>) const override {
    const std::string target(head.target());
    // AnswerNow without its second field leaves the connection open for a pipelined request; with
    // true, as in the next branch, the reply carries "connection: close" and the server closes
    // after it.
    if (target == "/now") return http::AnswerNow{http::plain_text_response(http::beast_http::status::ok, "now")};
    if (target == "/now-and-close") {
      return http::AnswerNow{http::plain_text_response(http::beast_http::status::ok, "now"), true};
    }
    // A missing limit makes the server drop the body: answer() still runs but gets it empty, so
    // five sent bytes give "/dropped 0".
    if (target == "/dropped") return http::AnswerAfterBody{std::nullopt, target};
    return http::AnswerAfterBody{body_limit_, target};
  }

  boost::asio::awaitable<http::Response> answer(http::ReceivedRequest request,
                                                const http::ServerResources&) const override {
    // The size is taken before the body is moved into bodies_ below; any_cast would throw
    // std::bad_any_cast for any other binding type, and both AnswerAfterBody branches of on_head
    // store a std::string.
    const std::string text = std::any_cast<std::string>(request.binding) + " " + std::to_string(request.body.size());
    {
      // answer() is const yet records into mutable vectors, and it may run on any of the bridge's
      // connection threads, so every write here and every copy bodies() and held() take happen
      // under mutex_.
      std::lock_guard lock(mutex_);
      bodies_.push_back(std::move(request.body));
      // How many bytes of the budget the body still held when answer() received it.
      held_.push_back(request.body_held.bytes());
    }
    co_return http::plain_text_response(http::beast_http::status::ok, text);
  }

  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::size_t> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  const std::size_t body_limit_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> bodies_;
  mutable std::vector<std::size_t> held_;
};

std::string with_length(std::string_view target, std::size_t length) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nhost: a\r\ncontent-length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string with_body(std::string_view target, const std::string& body) {
  return with_length(target, body.size()) + body;
}

// Each chunk is framed as its size in lower-case hex, CRLF, the data and CRLF, and a zero-size
// chunk with an empty trailer ends the body; {"hello", " ", "world"} gives chunks of 5, 1 and 5
// bytes, 11 in all.
std::string chunked(std::string_view target, const std::vector<std::string>& chunks) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n";
  for (const std::string& chunk : chunks) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    request += size_line + chunk + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// start must run before a test touches application or bridge; the stub goes into the options so
// the server answers with it instead of the bridge's routes.
struct Transport : testing::Test {
  void start(std::size_t body_limit, http_test::BridgeOptions options = {}) {
    application = std::make_shared<StubApplication>(body_limit);
    options.application = application;
    bridge = std::make_unique<TestBridge>(options);
  }

  std::shared_ptr<StubApplication> application;
  std::unique_ptr<TestBridge> bridge;
};

// Each head is answered as the application decided, and a request after it
// on the same connection is answered only when the connection was to stay.
TEST_F(Transport, TheHeadDecisionIsHonoured) {
  // With 16, a body of exactly 16 bytes passes, while an announced length of 17 and chunks of 10 +
  // 7 = 17 bytes are both refused.
  constexpr std::size_t kLimit = 16;
  start(kLimit);
  const std::string too_long(kLimit + 1, 'x');
  const std::string body_too_large = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string answer;
    bool stays_open;
    std::optional<std::string> handed_over;  // the body the answer step got
  };
  const std::vector<Case> cases = {
      {"answered now, body dropped", with_body("/now", "hello"), 200, "now", true, std::nullopt},
      {"answered now, then closed", with_body("/now-and-close", "hello"), 200, "now", false, std::nullopt},
      {"body dropped for the answer", with_body("/dropped", "hello"), 200, "/dropped 0", true, ""},
      {"body read for the answer", with_body("/read", "hello"), 200, "/read 5", true, "hello"},
      {"chunked body handed over whole", chunked("/read", {"hello", " ", "world"}), 200, "/read 11", true,
       "hello world"},
      {"body of exactly the limit", with_body("/read", std::string(kLimit, 'y')), 200, "/read 16", true,
       std::string(kLimit, 'y')},
      {"announced length over the limit", with_length("/read", kLimit + 1), 413, body_too_large, false, std::nullopt},
      {"chunks over the limit", chunked("/read", {"0123456789", "0123456"}), 413, body_too_large, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t answered_before = application->bodies().size();
    RawConnection raw(bridge->port());
    // A GET "/now" is pipelined behind every case's bytes; it is answered only on a connection
    // that stays open, which is how stays_open is checked.
    raw.send(c.bytes + "GET /now HTTP/1.1\r\nhost: a\r\n\r\n");
    const auto reply = raw.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.answer);
    if (c.stays_open) {
      EXPECT_FALSE(reply->header("connection"));
      const auto next = raw.read_reply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "now");
    } else {
      EXPECT_EQ(reply->header("connection"), "close");
      // A closing answer must be followed by the server closing; closed_within drops whatever
      // arrives before that.
      EXPECT_TRUE(raw.closed_within(3s));
    }
    const auto bodies = application->bodies();
    // Answers made from the head and 413 refusals never reach answer(), so they add no body.
    ASSERT_EQ(bodies.size(), answered_before + (c.handed_over ? 1 : 0));
    if (c.handed_over) {
      EXPECT_EQ(bodies.back(), *c.handed_over);
    }
  }
}

}  // namespace
