// Clients that read slowly or not at all, and bodies held back: what they
// hold stays within the budget of memory in flight, a connection that takes
// nothing for the write limit is reset, and nobody else waits for them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/http/byte_budget.h"
#include "bridge/http/test_harness.h"
#include "bridge/registry/hashes.h"
#include "bridge/registry/read_sizes.h"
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

// A reader of a large document that takes at most `bytes` every `every`,
// and how its connection must end.
struct PacedReader {
  const char* name;
  std::size_t bytes;
  std::chrono::milliseconds every;
  Ending ending;
};

// Starts one reader of `token` per case, each with a receive buffer of
// `receive_buffer` bytes, lets each take at its pace for `how_long` once its
// answer has begun, all at once, and checks how each ended.
void expect_paced_readers_end(unsigned short port, const std::string& token, int receive_buffer,
                              const std::vector<PacedReader>& cases, std::chrono::milliseconds how_long) {
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    readers.push_back(std::make_unique<RawConnection>(port, "127.0.0.1", receive_buffer));
    readers.back()->send(get_request(token));
  }
  std::vector<Ending> endings(cases.size());
  std::vector<std::size_t> taken(cases.size());
  std::vector<std::thread> reading;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    reading.emplace_back([&, i] {
      if (!readers[i]->readable_within(5s)) return;
      endings[i] = readers[i]->read_slowly(cases[i].bytes, cases[i].every, how_long, taken[i]);
    });
  }
  for (auto& thread : reading) thread.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GT(taken[i], 0u);
    EXPECT_EQ(endings[i], cases[i].ending) << taken[i] << " bytes taken";
  }
}

// A reader is judged by what it takes, not by how often the server's
// writes complete (with a large send buffer, a slow reader may complete
// none within the limit): one that keeps taking bytes at a useful rate is
// never cut off, however long its answer takes; one that takes less than
// that is reset after the write limit, like one that takes nothing.
TEST_F(StalledReaders, ASteadyReaderIsNeverCutOffAndATrickleIs) {
  // With a limit of 2 s the least rate asks for about 2 KiB within it. The
  // readers' small receive buffers keep the steps in which their kernels
  // open their windows (and what they take unread at first) small beside
  // what a steady reader takes within the limit.
  const std::vector<PacedReader> cases{
      {"8 KiB every 250 ms (32 KiB/s)", 8 * 1024, 250ms, Ending::Open},
      {"64 bytes every 250 ms", 64, 250ms, Ending::Reset},
  };
  http_test::BridgeOptions options;
  options.server.write_timeout = 2s;
  bridge = std::make_unique<TestBridge>(options);
  // More than any socket buffers hold and a steady reader takes meanwhile.
  const std::string token = large_document(32 * kMiB);
  // Four write limits: a trickle may pass the first on what its kernel
  // takes unread, never the second.
  expect_paced_readers_end(bridge->port(), token, kSmallReceiveBuffer, cases, 8s);
}

// The rate is judged over the last write limit whatever the writes in it:
// a reader that frees its small receive buffer now and then lets a write
// complete each time, but taking less than the least rate over the limit it
// is still reset, within about twice the limit; a steady reader at twice the
// least rate is never cut off. (Each trickle step has to come within the
// limit to complete a write, and a 4 KiB buffer frees some 6 KB at a time:
// a limit of 10 s lets a reader at about 0.7 of the least rate show it.)
TEST_F(StalledReaders, AReaderBelowTheLeastRateIsResetWhateverItsWritesComplete) {
  const std::vector<PacedReader> cases{
      {"what its 4 KiB buffer holds every 8 s (~0.7 of the least rate)", 64 * 1024, 8s, Ending::Reset},
      {"512 bytes every 250 ms (twice the least rate)", 512, 250ms, Ending::Open},
  };
  constexpr auto kLimit = 10s;
  http_test::BridgeOptions options;
  options.server.write_timeout = kLimit;
  bridge = std::make_unique<TestBridge>(options);
  const std::string token = large_document(8 * kMiB);
  // Twice the limit, and a step of the trickle more.
  expect_paced_readers_end(bridge->port(), token, 4096, cases, 2 * kLimit + 8s);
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
    // Every answer has begun (a first pass over a file not yet still enough
    // to have its hash remembered holds more while it runs, and under a
    // sanitizer it runs long), so that what each holds now is what it keeps
    // while its reader pretends.
    for (const auto& reader : pretending) EXPECT_TRUE(reader->readable_within(20s));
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
  // A stalled answer holds its first small pieces once its document's hash
  // is remembered, which it is once the file has been still long enough:
  // the clock moves on so that it is, and the budget has room for half the
  // readers' answers, so that the other half must wait for it.
  bridge::registry::hashes::set_clock([] { return std::time(nullptr) + 2; });
  struct ClockBack {
    ~ClockBack() { bridge::registry::hashes::set_clock(nullptr); }
  } clock_back;
  constexpr std::size_t kBudget = 20 * bridge::registry::read_sizes::kFirstStreamedMemory;
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(kBudget);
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
  EXPECT_TRUE(eventually(
      [&] {
        return options.server.budget->reserved() + bridge::registry::read_sizes::kFirstStreamedMemory > kBudget;
      },
      5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(options.server.budget->reserved(), kBudget);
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

// A request that announces a JSON body of `length` bytes: its head.
std::string json_head(const std::string& method, const std::string& target, std::size_t length) {
  return method + " " + target + " HTTP/1.1\r\nhost: a\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Strangers (no secret, no token anybody holds) keep unfinished bodies of
// every size open: registrations, and saves to a token nobody holds. They
// fill only the budget's room for them, so that meanwhile a small document's
// read, the health check, a token holder's save that arrives in two parts
// and a registration sent whole are each answered within a second, and the
// budget never holds more than it has.
TEST(StrangerBodies, HeldUnfinishedHoldNobodyUp) {
  constexpr std::size_t kCapacity = 8 * kMiB;
  constexpr std::size_t kRoom = 4 * kMiB;
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(kCapacity, 2 * kMiB, 128 * 1024, kRoom);
  TestBridge bridge(options);
  const std::string token = small_note(bridge);
  const fs::path other = bridge.scratch() / "other.md";
  test_support::write_file(other, "# other\n");
  // A path long enough that its registration comes in more than the first
  // read a connection makes, though sent in one write.
  fs::path deep = bridge.scratch();
  for (int i = 0; i < 8; ++i) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const fs::path far = deep / "far.md";
  test_support::write_file(far, "# far\n");

  // Each stranger sends all of its request but the last byte, and waits.
  // The large ones come first and take what they can; the small ones then
  // find little room, as they would once a flood has gone on a while.
  struct Stranger {
    std::string target;
    std::size_t length;
    int count;
  };
  const std::vector<std::vector<Stranger>> waves{
      {{"/api/register", 2 * kMiB, 12}, {"/api/docs/unknown-token", 2 * kMiB, 2}},
      {{"/api/register", 128 * 1024, 30}, {"/api/docs/unknown-token", 128 * 1024, 6}},
  };
  asio::io_context clients;
  auto busy = asio::make_work_guard(clients);
  asio::steady_timer hold(clients, asio::steady_timer::time_point::max());
  std::thread client_thread([&] { clients.run(); });
  for (const auto& wave : waves) {
    for (const Stranger& stranger : wave) {
      const std::string body =
          R"({"path":"/)" + std::string(stranger.length - 36, 'a') + R"(","registrationSecret":""})";
      const auto request = std::make_shared<std::string>(
          json_head(stranger.target == "/api/register" ? "POST" : "PUT", stranger.target, body.size()) +
          body.substr(0, body.size() - 1));
      for (int i = 0; i < stranger.count; ++i) {
        asio::co_spawn(
            clients,
            [&, request]() -> asio::awaitable<void> {
              asio::ip::tcp::socket socket(clients);
              co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), bridge.port()},
                                            asio::use_awaitable);
              co_await asio::async_write(socket, asio::buffer(*request), asio::use_awaitable);
              boost::system::error_code ignored;
              co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            },
            asio::detached);
      }
    }
    // Until the strangers have taken all they will: what they hold stops
    // growing.
    std::size_t held = 0;
    EXPECT_TRUE(eventually(
        [&] {
          const std::size_t before = std::exchange(held, options.server.budget->reserved());
          std::this_thread::sleep_for(300ms);
          return held >= kRoom / 2 && held == before && held == options.server.budget->reserved();
        },
        10s));
  }

  const auto registration = [](const fs::path& path) {
    return R"({"path":")" + path.string() + R"(","registrationSecret":")" +
           std::string(http_test::kRegistrationSecret) + "\"}";
  };
  const std::string save = R"({"content":"x","expectedHash":")" + std::string(64, '0') + R"(","expectedMtime":0})";
  struct Probe {
    std::string name;
    std::string first;  // sent at once
    std::string rest;   // sent a moment later, when any
    int status;
  };
  const std::vector<Probe> probes{
      {"small document read", get_request(token), "", 200},
      {"health", "GET /health HTTP/1.1\r\nhost: a\r\n\r\n", "", 200},
      {"registration sent whole",
       json_head("POST", "/api/register", registration(other).size()) + registration(other), "", 200},
      {"registration of a long path sent whole",
       json_head("POST", "/api/register", registration(far).size()) + registration(far), "", 200},
      {"token holder's save in two parts", json_head("PUT", "/api/docs/" + token, save.size()) + save.substr(0, 10),
       save.substr(10), 409},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.name);
    const auto asked = std::chrono::steady_clock::now();
    RawConnection client(bridge.port());
    client.send(probe.first);
    if (!probe.rest.empty()) {
      std::this_thread::sleep_for(50ms);
      client.send(probe.rest);
    }
    const auto reply = client.read_reply(false, 3s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    // (No early return: the clients' thread must be joined below.)
    EXPECT_TRUE(reply);
    if (reply) {
      EXPECT_EQ(reply->status, probe.status);
    }
    EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
  EXPECT_LE(options.server.budget->reserved(), kCapacity);
  EXPECT_LE(options.server.budget->reserved_by_strangers(), kRoom);

  busy.reset();
  clients.stop();
  client_thread.join();
}

// A stranger's body that arrives in pieces is read in strangers' room and
// answered as any other: the limit and every answer stay what they are.
TEST(StrangerBodies, ArriveInPiecesAndAreAnsweredAsBefore) {
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(8 * kMiB, 2 * kMiB, 128 * 1024, 4 * kMiB);
  TestBridge bridge(options);
  const auto registration = [](std::size_t length, std::string_view secret) {
    const std::string frame = R"({"path":"/","registrationSecret":""})";
    return R"({"path":"/)" + std::string(length - frame.size() - secret.size(), 'a') +
           R"(","registrationSecret":")" + std::string(secret) + "\"}";
  };
  const std::string save = R"({"content":"x","expectedHash":")" + std::string(64, '0') + R"(","expectedMtime":0})";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // the start of the answer's body
  };
  const std::vector<Case> cases{
      {"registration with a wrong secret", "POST", "/api/register", registration(300, "wrong"), 403,
       R"({"error":"invalid-registration-secret")"},
      {"registration of 2 MiB", "POST", "/api/register", registration(2 * kMiB, ""), 403,
       R"({"error":"invalid-registration-secret")"},
      {"registration without a secret key", "POST", "/api/register", R"({"path":"/a.md"})", 422,
       "Failed to deserialize the JSON body"},
      {"save to a token nobody holds", "PUT", "/api/docs/unknown-token", save, 404, R"({"error":"unknown-token")"},
      {"bad save to a token nobody holds", "PUT", "/api/docs/unknown-token", R"({"content":)", 400,
       "Failed to parse the request body as JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(bridge.port());
    client.send(json_head(c.method, c.target, c.body.size()) + c.body.substr(0, 5));
    std::this_thread::sleep_for(30ms);
    client.send(c.body.substr(5));
    const auto reply = client.read_reply(false, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(reply->body.starts_with(c.answer)) << reply->body;
    EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() == 0; }, 2s));
  }
}

}  // namespace

// `GET /health` and `bytes` of header fields in lines of `line` bytes, without
// the blank line that would end the head.
std::string unfinished_head(std::size_t bytes, std::size_t line = 100) {
  std::string head = "GET /health HTTP/1.1\r\nhost: a\r\n";
  for (int i = 0; head.size() < bytes; ++i) {
    const std::string name = "x" + std::to_string(i) + ":";
    head += name + std::string(line - name.size() - 2, 'v') + "\r\n";
  }
  return head;
}

// Heads that never end, each of nearly the largest size: what they hold
// beyond the little any connection may hold is reserved in strangers' room,
// those that find no room there are refused (431) rather than held, a fresh
// request is answered at once meanwhile, and once they have gone the budget
// holds nothing again.
TEST(StalledHeads, HoldOnlyWhatTheBudgetHasRoomFor) {
  constexpr std::size_t kCapacity = 8 * kMiB;
  constexpr std::size_t kRoom = 1 * kMiB;
  constexpr int kHeads = 40;
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(kCapacity, 2 * kMiB, 128 * 1024, kRoom);
  TestBridge bridge(options);
  const std::string head = unfinished_head(110 * 1024);

  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kHeads; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(bridge.port()));
    stalled.back()->send(head);
  }
  // Until every head has been taken in and either holds room or was
  // refused: nothing changes any more.
  int refused = 0;
  std::vector<bool> answered(kHeads, false);
  std::size_t held = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const int refused_before = refused;
        const std::size_t held_before = std::exchange(held, options.server.budget->reserved_by_strangers());
        EXPECT_LE(held, kRoom);
        for (int i = 0; i < kHeads; ++i) {
          if (answered[i] || !stalled[i]->readable_within(0ms)) continue;
          answered[i] = true;
          const auto reply = stalled[i]->read_reply(false, 2s);
          EXPECT_TRUE(reply);
          if (reply) {
            EXPECT_EQ(reply->status, 431);
          }
          ++refused;
        }
        std::this_thread::sleep_for(300ms);
        return refused > 0 && refused == refused_before && held == held_before &&
               held == options.server.budget->reserved_by_strangers();
      },
      10s));
  // Room for a handful of them: the rest were refused.
  EXPECT_GE(refused, kHeads - static_cast<int>(kRoom / (100 * 1024)));
  EXPECT_LE(options.server.budget->reserved_by_strangers(), kRoom);
  EXPECT_LE(options.server.budget->reserved(), kCapacity);

  const auto asked = std::chrono::steady_clock::now();
  RawConnection fresh(bridge.port());
  fresh.send("GET /health HTTP/1.1\r\nhost: a\r\n\r\n");
  const auto reply = fresh.read_reply(false, 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  stalled.clear();
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() == 0; }, 5s));
}

// What a whole head holds counts its fields' bookkeeping too: where
// strangers' room is short, a head of many tiny fields, which holds many
// times its length, is refused, while one as long in few fields, and a
// browser's, are answered.
TEST(StalledHeads, AHeadOfTinyFieldsCountsWhatItHolds) {
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(8 * kMiB, 2 * kMiB, 128 * 1024, 512 * 1024);
  TestBridge bridge(options);
  struct Case {
    std::string name;
    std::size_t bytes;
    std::size_t line;
    int status;
  };
  const std::vector<Case> cases{
      {"a browser's head", 6 * 1024, 120, 200},
      {"a large head of long fields", 110 * 1024, 1000, 200},
      {"a head of tiny fields", 110 * 1024, 12, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(bridge.port());
    client.send(unfinished_head(c.bytes, c.line) + "\r\n");
    const auto reply = client.read_reply(false, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() == 0; }, 5s));
}

// A head that trickles in, each piece smaller than a connection's first
// read, never makes its reads grow: it still covers what it holds before each
// wait, and is refused when strangers' room has not that much.
TEST(StalledHeads, AHeadThatTricklesInCountsWhatItHolds) {
  constexpr std::size_t kRoom = 64 * 1024;
  http_test::BridgeOptions options;
  options.server.budget = bridge::http::ByteBudget::create(8 * kMiB, 2 * kMiB, 128 * 1024, kRoom);
  TestBridge bridge(options);
  const std::string head = unfinished_head(110 * 1024);
  RawConnection client(bridge.port());
  for (std::size_t sent = 0; sent < head.size() && !client.readable_within(0ms); sent += 500) {
    client.send(head.substr(sent, 500));
    std::this_thread::sleep_for(1ms);
    EXPECT_LE(options.server.budget->reserved_by_strangers(), kRoom);
  }
  const auto reply = client.read_reply(false, 5s);
  ASSERT_TRUE(reply) << "the head was held without room for it";
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(eventually([&] { return options.server.budget->reserved() == 0; }, 5s));
}

// At the bound of open connections, the connection that has waited longest
// for its head is closed for a new one: a fresh client is answered at once
// however many connections send nothing, and no more stay open than the
// bound allows.
TEST(ConnectionLimit, AFreshClientIsServedWhileIdleConnectionsFillTheBound) {
  constexpr std::size_t kLimit = 16;
  http_test::BridgeOptions options;
  options.server.connection_limit = kLimit;
  TestBridge bridge(options);

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < 3 * kLimit; ++i) {
    idle.push_back(std::make_unique<RawConnection>(bridge.port()));
    idle.back()->send("GET /health HTTP/1.1\r\n");
  }
  // Those over the bound were closed for the later ones.
  std::vector<bool> closed(idle.size(), false);
  EXPECT_TRUE(eventually(
      [&] {
        for (std::size_t i = 0; i < idle.size(); ++i) closed[i] = closed[i] || idle[i]->closed_within(1ms);
        return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true)) >= idle.size() - kLimit;
      },
      5s));
  EXPECT_LE(bridge::http::open_connections(), kLimit);

  for (int round = 0; round < 3; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    RawConnection fresh(bridge.port());
    fresh.send("GET /health HTTP/1.1\r\nhost: a\r\n\r\n");
    const auto reply = fresh.read_reply(false, 2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  EXPECT_LE(bridge::http::open_connections(), kLimit + 1);
}
