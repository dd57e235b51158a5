// Clients holding a valid link never keep a fresh read of a document waiting:
// not readers of mid-size documents that stall, not saves whose bodies wait
// for room, not many first passes over a large file. Each shape, scaled
// down to a small budget with the lanes of the real one, and a fresh read
// that must get its first byte within a second beside it.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/http/byte_budget.h"
#include "bridge/http/sizes.h"
#include "bridge/http/test_harness.h"
#include "support/loopback_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_test::RawConnection;
using http_test::TestBridge;
using loopback_test::eventually;

constexpr std::size_t kMiB = 1024 * 1024;

std::string get_request(const std::string& token) { return "GET /api/docs/" + token + " HTTP/1.1\r\nhost: a\r\n\r\n"; }

// A budget of `capacity` with the small share and strangers' room of the
// process's own, scaled alike.
std::shared_ptr<bridge::http::ByteBudget> scaled_budget(std::size_t capacity) {
  const std::size_t scale = bridge::http::kInFlightBudget / capacity;
  return bridge::http::ByteBudget::create(capacity, bridge::http::kSmallShare / scale, bridge::http::kSmallAsk,
                                          bridge::http::kStrangerRoom / scale);
}

struct FairReads : testing::Test {
  void start(std::size_t budget) {
    options.server.budget = scaled_budget(budget);
    bridge = std::make_unique<TestBridge>(options);
  }

  // A registered Markdown document of `size` bytes; its token.
  std::string document(const std::string& name, std::size_t size, char fill = 'a') {
    const fs::path path = bridge->scratch() / name;
    std::string text(size, fill);
    for (std::size_t at = 80; at < size; at += 81) text[at] = '\n';
    test_support::write_file(path, text);
    return bridge->register_file(path);
  }

  // Fresh reads of each of `tokens` on new connections: each must get its
  // first byte within a second, and its whole answer.
  void expect_fresh_reads_prompt(const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
      SCOPED_TRACE(token);
      RawConnection fresh(bridge->port());
      const auto asked = std::chrono::steady_clock::now();
      fresh.send(get_request(token));
      EXPECT_TRUE(fresh.readable_within(5s));
      const auto waited = std::chrono::steady_clock::now() - asked;
      EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
      const auto reply = fresh.read_reply(false, 20s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
    }
  }

  http_test::BridgeOptions options;
  std::unique_ptr<TestBridge> bridge;
};

// Readers of a document just under 64 KiB that stall (2 KiB receive
// buffers): read whole, each answer would hold twice the document until
// sent, and a few dozen fill the budget; sent from the file, each holds its
// first small pieces, and fresh reads of a tiny and a mid-size document
// start at once.
TEST_F(FairReads, StalledReadersOfAMidSizeDocumentHoldUpNoFreshRead) {
  start(4 * kMiB);
  const std::string read = document("read.md", 65'000);
  const std::string tiny = document("tiny.md", 6);
  const std::string mid = document("mid.md", 200'000);
  constexpr int kReaders = 96;  // twice the document each: 12 MB
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawConnection>(bridge->port(), "127.0.0.1", 2048));
    readers.back()->send(get_request(read));
  }
  std::this_thread::sleep_for(500ms);
  expect_fresh_reads_prompt({tiny, mid, tiny});
  // Every reader's answer has begun, and each holds its first pieces, not
  // the whole document.
  for (const auto& reader : readers) EXPECT_TRUE(reader->readable_within(1s));
  EXPECT_LE(options.server.budget->reserved(), kReaders * 40 * 1024);
}

// Saves whose 2 MiB bodies arrive but for their last byte fill the large
// lane and queue for the rest of it: a fresh read of a mid-size document
// does not wait behind them.
TEST_F(FairReads, SavesWaitingForRoomHoldUpNoFreshReadOfAMidSizeDocument) {
  // The bodies end at their limit, which frees their senders.
  options.server.body_timeout = 5s;
  start(8 * kMiB);
  const std::string saved = document("saved.md", 100);
  const std::string mid = document("mid.md", 200'000);
  const std::string body_head = "PUT /api/docs/" + saved +
                                " HTTP/1.1\r\nhost: a\r\ncontent-type: application/json\r\n"
                                "content-length: 2097152\r\n\r\n";
  const std::string almost(2 * kMiB - 1, ' ');
  constexpr int kSaves = 8;
  std::vector<std::unique_ptr<RawConnection>> saves;
  std::vector<std::thread> sending;
  for (int i = 0; i < kSaves; ++i) {
    saves.push_back(std::make_unique<RawConnection>(bridge->port()));
    saves.back()->send(body_head);
    // Bodies that find no room leave their senders waiting: each sends on a
    // thread of its own.
    sending.emplace_back([&, save = saves.back().get()] {
      try {
        save->send(almost);
      } catch (const std::exception&) {
      }
    });
  }
  // The bodies that found room hold their lane, the others wait for it.
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() >= 4 * kMiB; }, 10s));
  std::this_thread::sleep_for(300ms);
  expect_fresh_reads_prompt({mid, mid});
  for (auto& thread : sending) thread.join();
}

// Many readers asking at once for a large document modified just before
// each make a first pass over it, their memory in the large lane: a fresh
// read of a mid-size document does not queue behind them.
TEST_F(FairReads, FirstPassesOverALargeFileHoldUpNoFreshReadOfAMidSizeDocument) {
  // One thread for blocking work, so that the passes take a while, as
  // thousands of them do on all the processors.
  boost::asio::thread_pool pool(1);
  options.server.blocking = pool.get_executor();
  start(2 * kMiB);
  const std::string large = document("large.md", 48 * kMiB);
  const std::string mid = document("mid.md", 200'000);
  constexpr int kReaders = 32;
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawConnection>(bridge->port(), "127.0.0.1", 2048));
    readers.back()->send(get_request(large));
  }
  // The passes that found room run; the others wait for it.
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() > kMiB; }, 5s));
  expect_fresh_reads_prompt({mid, mid});
  readers.clear();
  bridge.reset();
}

}  // namespace
