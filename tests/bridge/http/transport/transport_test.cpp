// The server behind a stub application: it does what the application
// decides on each head, hands a body over whole, refuses one over the
// application's limit, and holds in the budget only what a body has sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/http/application.h"
#include "bridge/http/byte_budget.h"
#include "bridge/http/transport/memory_release.h"
#include "bridge/http/test_harness.h"
#include "support/loopback_support.h"

namespace {

namespace http = bridge::http;
using namespace std::chrono_literals;
using http_test::Ending;
using http_test::RawConnection;
using http_test::TestBridge;
using loopback_test::eventually;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Answers "/now" and "/now-and-close" from the head; drops the body of
// "/dropped"; reads the body of any other target, up to its limit. Its
// answer names the target (what on_head bound) and the size of the body it
// was handed.
class StubApplication final : public http::Application {
 public:
  explicit StubApplication(std::size_t body_limit) : body_limit_(body_limit) {}

  http::HeadDecision on_head(const http::beast_http::request_header<>& head,
                             std::optional<std::uint64_t>) const override {
    const std::string target(head.target());
    if (target == "/now") return http::AnswerNow{http::plain_text_response(http::beast_http::status::ok, "now")};
    if (target == "/now-and-close") {
      return http::AnswerNow{http::plain_text_response(http::beast_http::status::ok, "now"), true};
    }
    auto bound = std::make_unique<StubRequest>(*this, target);
    if (target == "/dropped") return http::AnswerAfterBody{std::nullopt, std::move(bound)};
    return http::AnswerAfterBody{body_limit_, std::move(bound)};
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
  class StubRequest final : public http::BoundRequest {
   public:
    StubRequest(const StubApplication& application, std::string target)
        : application_(application), target_(std::move(target)) {}

    boost::asio::awaitable<http::Response> answer(http::ReceivedRequest request,
                                                  const http::ServerResources&) override {
      const std::string text = target_ + " " + std::to_string(request.body.size());
      {
        std::lock_guard lock(application_.mutex_);
        application_.bodies_.push_back(std::move(request.body));
        application_.held_.push_back(request.body_reservation.bytes());
      }
      co_return http::plain_text_response(http::beast_http::status::ok, text);
    }

   private:
    const StubApplication& application_;
    const std::string target_;
  };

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

std::string chunked(std::string_view target, const std::vector<std::string>& chunks) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n";
  for (const std::string& chunk : chunks) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    request += size_line + chunk + "\r\n";
  }
  return request + "0\r\n\r\n";
}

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
      EXPECT_TRUE(raw.closed_within(3s));
    }
    const auto bodies = application->bodies();
    ASSERT_EQ(bodies.size(), answered_before + (c.handed_over ? 1 : 0));
    if (c.handed_over) {
      EXPECT_EQ(bodies.back(), *c.handed_over);
    }
  }
}

// A body holds what has arrived of it, and its share grows as more comes;
// all of it goes back once the body has been answered.
TEST_F(Transport, ABodyGrowsItsShareAsItArrivesAndGivesItAllBack) {
  http_test::BridgeOptions options;
  options.server.budget = http::ByteBudget::create(64 * kMiB);
  start(2 * kMiB, options);
  const auto& budget = options.server.budget;
  const std::string body(600 * kKiB, 'b');

  RawConnection raw(bridge->port());
  raw.send(with_length("/read", body.size()));
  // Announced, but not sent: next to nothing is held for it.
  EXPECT_TRUE(eventually([&] { return budget->reserved() > 0; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(budget->reserved(), 4 * kKiB);

  raw.send(std::string_view(body).substr(0, 300 * kKiB));
  EXPECT_TRUE(eventually([&] { return budget->reserved() >= 300 * kKiB; }, 5s));
  std::this_thread::sleep_for(100ms);
  // What has arrived, and at most the read about to be made.
  EXPECT_LE(budget->reserved(), 300 * kKiB + 128 * kKiB);

  raw.send(std::string_view(body).substr(300 * kKiB));
  const auto reply = raw.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/read " + std::to_string(body.size()));
  ASSERT_EQ(application->bodies().size(), 1u);
  EXPECT_EQ(application->bodies().front(), body);
  EXPECT_EQ(application->held().front(), body.size());
  EXPECT_TRUE(eventually([&] { return budget->reserved() == 0; }, 5s));
}

// A body that finds no room waits for it only until its time is up, and
// then ends as a body that never came: no answer, nothing kept.
TEST_F(Transport, ABodyThatFindsNoRoomGivesUpAtItsDeadline) {
  http_test::BridgeOptions options;
  options.server.budget = http::ByteBudget::create(1 * kMiB);
  options.server.body_timeout = 300ms;
  start(64 * kKiB, options);
  auto all = options.server.budget->try_reserve(1 * kMiB);
  ASSERT_TRUE(all);

  RawConnection raw(bridge->port());
  const auto sent = std::chrono::steady_clock::now();
  raw.send(with_length("/read", 100) + "some of it");
  EXPECT_EQ(raw.ending_within(5s), Ending::Closed);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
  EXPECT_TRUE(application->bodies().empty());
  EXPECT_EQ(options.server.budget->reserved(), 1 * kMiB);

  // With room again, the same body goes through.
  all.reset();
  RawConnection again(bridge->port());
  again.send(with_body("/read", std::string(100, 'c')));
  const auto reply = again.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/read 100");
}

// The memory of a large body goes back to the system once the body is gone,
// whether it was answered or its client left halfway through it.
TEST_F(Transport, TheMemoryOfALargeBodyGoesBack) {
  start(2 * kMiB);
  const std::string body(3 * kMiB / 2, 'm');

  std::uint64_t before = http::memory_releases();
  {
    RawConnection raw(bridge->port());
    raw.send(with_body("/read", body));
    const auto reply = raw.read_reply();
    ASSERT_TRUE(reply);
    // (The answer itself is small.)
    EXPECT_EQ(reply->body, "/read " + std::to_string(body.size()));
  }
  EXPECT_TRUE(eventually([&] { return http::memory_releases() > before; }, 10s));

  before = http::memory_releases();
  {
    RawConnection raw(bridge->port());
    raw.send(with_length("/read", 2 * kMiB) + body);
    // Gone before the body's end.
  }
  EXPECT_TRUE(eventually([&] { return http::memory_releases() > before; }, 10s));
  EXPECT_TRUE(application->bodies().size() == 1);
}

}  // namespace
