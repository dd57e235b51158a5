// Clients that read slowly or not at all, and bodies held back: what they
// hold stays within the budget of memory in flight, a connection that takes
// nothing for the write limit is reset, and nobody else waits for them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/http/byte_budget.h"
#include "bridge/http/test_harness.h"
#include "support/loopback_support.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_test::Ending;
using http_test::RawConnection;
using http_test::TestBridge;
using loopback_test::eventually;

constexpr std::size_t kMiB = 1024 * 1024;
// A reader that stops reading stalls the server after this much.
constexpr int kSmallReceiveBuffer = 16 * 1024;

// A Markdown note of exactly `size` bytes.
std::string note_of_size(std::size_t size) {
  const std::string line = "A line of the note, with \"quotes\", a tab\tand an \xC3\xA9t\xC3\xA9.\n";
  std::string note;
  note.reserve(size + line.size());
  while (note.size() < size) note += line;
  note.resize(size);
  return note;
}

// A small Markdown note, registered; its token.
std::string small_note(TestBridge& bridge) {
  const fs::path note = bridge.scratch() / "note.md";
  test_support::write_file(note, "# note\n");
  return bridge.register_file(note);
}

std::string get_request(const std::string& token) { return "GET /api/docs/" + token + " HTTP/1.1\r\nhost: a\r\n\r\n"; }

struct StalledReaders : testing::Test {
  std::string large_document(std::size_t size) {
    const fs::path path = bridge->scratch() / ("large-" + std::to_string(size) + ".md");
    test_support::write_file(path, note_of_size(size));
    return bridge->register_file(path);
  }

  std::unique_ptr<TestBridge> bridge;
};

// A reader that takes nothing is reset once the write limit has passed, and
// its answer's memory goes back; meanwhile other requests are answered.
TEST_F(StalledReaders, AReaderThatTakesNothingIsResetAfterTheWriteLimit) {
  http_test::BridgeOptions options;
  options.server.write_timeout = 300ms;
  options.server.budget = bridge::http::ByteBudget::create(64 * kMiB);
  bridge = std::make_unique<TestBridge>(options);
  const std::string token = large_document(8 * kMiB);

  RawConnection stalled(bridge->port(), "127.0.0.1", kSmallReceiveBuffer);
  stalled.send(get_request(token));
  ASSERT_TRUE(stalled.readable_within(5s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_GT(options.server.budget->reserved(), 0u);
  EXPECT_EQ(bridge->request("GET", "/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() == 0; }, 5s));
  EXPECT_EQ(stalled.ending_within(5s), Ending::Reset);
}

// A reader is judged by what it takes, not by how often the server's
// writes complete (with a large send buffer, a slow reader may complete
// none within the limit): one that keeps taking bytes at a useful rate is
// never cut off, however long its answer takes; one that takes less than
// that is reset after the write limit, like one that takes nothing.
TEST_F(StalledReaders, ASteadyReaderIsNeverCutOffAndATrickleIs) {
  struct Case {
    const char* name;
    std::size_t bytes;  // taken every 250 ms
    Ending ending;
  };
  // With a limit of 2 s the least rate asks for about 2 KiB within it. The
  // readers' small receive buffers keep the steps in which their kernels
  // open their windows (and what they take unread at first) small beside
  // what a steady reader takes within the limit.
  const Case cases[] = {
      {"8 KiB every 250 ms (32 KiB/s)", 8 * 1024, Ending::Open},
      {"64 bytes every 250 ms", 64, Ending::Reset},
  };
  http_test::BridgeOptions options;
  options.server.write_timeout = 2s;
  bridge = std::make_unique<TestBridge>(options);
  // More than any socket buffers hold and a steady reader takes meanwhile.
  const std::string token = large_document(32 * kMiB);
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    readers.push_back(std::make_unique<RawConnection>(bridge->port(), "127.0.0.1", kSmallReceiveBuffer));
    readers.back()->send(get_request(token));
  }
  std::vector<Ending> endings(std::size(cases));
  std::vector<std::size_t> taken(std::size(cases));
  std::vector<std::thread> reading;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    reading.emplace_back([&, i] {
      if (!readers[i]->readable_within(5s)) return;
      // Four write limits: a trickle may pass the first on what its kernel
      // takes unread, never the second.
      endings[i] = readers[i]->read_slowly(cases[i].bytes, 250ms, 8s, taken[i]);
    });
  }
  for (auto& thread : reading) thread.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GT(taken[i], 0u);
    EXPECT_EQ(endings[i], cases[i].ending) << taken[i] << " bytes taken";
  }
}

// Readers that only pretend to read (a receive window of a few hundred
// bytes, nothing taken) hold little of the budget each while they wait for
// the write limit, so that however many there are, a fresh read of a large
// document or image starts at once beside them.
TEST_F(StalledReaders, PretendReadersDoNotKeepAFreshReadWaiting) {
  http_test::BridgeOptions options;
  // Room for a few dozen large answers with pieces at their largest.
  options.server.budget = bridge::http::ByteBudget::create(4 * kMiB);
  bridge = std::make_unique<TestBridge>(options);
  const std::string token = large_document(4 * kMiB);
  test_support::write_file(bridge->scratch() / "large.png", std::string(4 * kMiB, 'p'));
  const std::string targets[] = {"/api/docs/" + token, "/api/docs/" + token + "/asset?path=large.png"};

  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string request = "GET " + target + " HTTP/1.1\r\nhost: a\r\n\r\n";
    ASSERT_EQ(bridge->request("GET", target).status, 200);
    constexpr std::size_t kPretending = 48;
    std::vector<std::unique_ptr<RawConnection>> pretending;
    for (std::size_t i = 0; i < kPretending; ++i) {
      pretending.push_back(std::make_unique<RawConnection>(bridge->port(), "127.0.0.1", 512));
      pretending.back()->send(request);
    }
    EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() > 0; }, 5s));
    std::this_thread::sleep_for(300ms);
    // Each holds its answer's first pieces (grown once at most), not the
    // largest ones, nor megabytes queued in its socket that let them grow.
    EXPECT_LE(options.server.budget->reserved(), kPretending * 40 * 1024);

    for (int round = 0; round < 3; ++round) {
      RawConnection fresh(bridge->port());
      const auto asked = std::chrono::steady_clock::now();
      fresh.send(request);
      EXPECT_TRUE(fresh.readable_within(5s));
      const auto waited = std::chrono::steady_clock::now() - asked;
      EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    }
    pretending.clear();
    EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() == 0; }, 5s));
  }
}

// However many readers stall, the answers in flight hold no more than the
// budget; those that find no room wait for it and are served in the end.
TEST_F(StalledReaders, ManyStalledReadersStayWithinTheBudgetAndAreAllServed) {
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(4 * kMiB);
  bridge = std::make_unique<TestBridge>(options);
  const std::size_t size = 4 * kMiB;
  const std::string token = large_document(size);
  const std::string expected = bridge->request("GET", "/api/docs/" + token).body;
  ASSERT_GT(expected.size(), size);

  const std::size_t before = http_test::resident_bytes();
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back(std::make_unique<RawConnection>(bridge->port(), "127.0.0.1", kSmallReceiveBuffer));
    readers.back()->send(get_request(token));
  }
  // Every reader that found room has its answer going; the others wait.
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() + 256 * 1024 > 4 * kMiB; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(options.server.budget->reserved(), 4 * kMiB);
  // Forty answers of 4 MiB read whole would hold 160 MiB.
  if (http_test::kResidentMemoryTells) {
    EXPECT_LT(http_test::resident_bytes(), before + 48 * kMiB);
  }

  // All read at once: an answer that has room is held until its reader
  // takes it, whoever waits behind it.
  std::atomic<int> whole = 0;
  std::vector<std::thread> reading;
  for (auto& reader : readers) {
    reading.emplace_back([&, reader = reader.get()] {
      // 160 MiB in all through one small budget: under ThreadSanitizer on a
      // single processor that alone takes over a minute.
      const auto reply = reader->read_reply(false, 180s);
      whole += reply && reply->status == 200 && reply->body == expected;
    });
  }
  for (auto& thread : reading) thread.join();
  EXPECT_EQ(whole, 40);
}

// Bodies whose last byte is held back: only those with room are read, the
// others wait in their clients, and all are served once their bytes arrive.
TEST(HeldBackBodies, WaitForRoomAndAreThenServed) {
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(9 * kMiB);
  TestBridge bridge(options);
  const std::string token = small_note(bridge);

  constexpr std::size_t kBodySize = 2'000'000;
  const std::string head = R"({"expectedHash":"0","expectedMtime":1,"content":")";
  const std::string body = head + std::string(kBodySize - head.size() - 2, 'a') + "\"}";
  const std::string request = "PUT /api/docs/" + token +
                              " HTTP/1.1\r\nhost: a\r\ncontent-type: application/json\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\n\r\n";

  // Each client sends all but the last byte, then waits for `go` before it
  // sends the last one and reads the answer.
  constexpr int kClients = 48;
  asio::io_context clients;
  asio::steady_timer go(clients, asio::steady_timer::time_point::max());
  std::atomic<int> conflicts = 0;
  std::atomic<int> answered = 0;
  for (int i = 0; i < kClients; ++i) {
    asio::co_spawn(
        clients,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket socket(clients);
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), bridge.port()}, asio::use_awaitable);
          co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
          co_await asio::async_write(socket, asio::buffer(body.data(), body.size() - 1), asio::use_awaitable);
          boost::system::error_code ignored;
          co_await go.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          co_await asio::async_write(socket, asio::buffer(body.data() + body.size() - 1, 1), asio::use_awaitable);
          boost::beast::flat_buffer buffer;
          boost::beast::http::response<boost::beast::http::string_body> reply;
          co_await boost::beast::http::async_read(socket, buffer, reply, asio::use_awaitable);
          conflicts += reply.result_int() == 409;
          ++answered;
        },
        asio::detached);
  }
  const std::size_t before = http_test::resident_bytes();
  std::thread client_thread([&] { clients.run(); });

  // Four bodies have room; the others are not read.
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() >= 4 * kBodySize; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(options.server.budget->reserved(), 9 * kMiB);
  // Forty-eight bodies of 2 MB read at once would hold 96 MB.
  if (http_test::kResidentMemoryTells) {
    EXPECT_LT(http_test::resident_bytes(), before + 30 * kMiB);
  }

  // From now on every wait for `go`, made or still to come, ends at once.
  asio::post(clients, [&] { go.expires_at(asio::steady_timer::time_point::min()); });
  EXPECT_TRUE(eventually([&] { return answered == kClients; }, 60s));
  clients.stop();
  client_thread.join();
  EXPECT_EQ(conflicts, kClients);
  EXPECT_EQ(options.server.budget->reserved(), 0u);
}

// Heads that announce a body of the largest size and send nothing of it
// hold next to nothing of the budget, so a small document is answered at
// once beside them. (The body is read before its token is looked at, so
// any token will do.)
TEST(StalledBodies, HeadsThatSendNothingMoreHoldNextToNothing) {
  http_test::BridgeOptions options;
  // Room for four bodies of the largest size, in one lane for all asks.
  options.server.budget = bridge::http::ByteBudget::create(8 * kMiB);
  TestBridge bridge(options);
  const std::string token = small_note(bridge);

  constexpr int kHeads = 40;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kHeads; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(bridge.port()));
    stalled.back()->send("PUT /api/docs/unknown-token-" + std::to_string(i) +
                         " HTTP/1.1\r\nhost: a\r\ncontent-type: application/json\r\ncontent-length: 2097152\r\n\r\n");
  }
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() > 0; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(options.server.budget->reserved(), kHeads * 4 * 1024);

  const auto asked = std::chrono::steady_clock::now();
  RawConnection reader(bridge.port());
  reader.send(get_request(token));
  const auto reply = reader.read_reply(false, 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

// Reading and hashing large documents runs away from the connections'
// thread: a status request on that same thread is answered at once.
TEST(LargeReads, StatusIsAnsweredPromptlyOnTheSameThread) {
  http_test::BridgeOptions options;
  options.connection_threads = 1;
  TestBridge bridge(options);
  const fs::path small = bridge.scratch() / "small.md";
  test_support::write_file(small, "# small\n");
  const std::string small_token = bridge.register_file(small);
  // Written just now, so that every read hashes it afresh.
  const fs::path large = bridge.scratch() / "large.md";
  test_support::write_file(large, note_of_size(48 * kMiB));
  const std::string large_token = bridge.register_file(large);

  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 12; ++i) {
    readers.push_back(std::make_unique<RawConnection>(bridge.port(), "127.0.0.1", kSmallReceiveBuffer));
    readers.back()->send(get_request(large_token));
  }
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  const auto status = bridge.request("GET", "/api/docs/" + small_token + "/status");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(status.status, 200);
  // Twelve reads of 48 MiB, one after another on this thread, take seconds.
  EXPECT_LT(waited, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
}

}  // namespace
