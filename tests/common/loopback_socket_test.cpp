// The one loopback exchange under both bridge clients: what it sends, where
// it stops reading, and at which step it says it failed.
#include "common/loopback_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback_support.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using common::ExchangeLimits;
using common::ExchangeStep;
using loopback_test::ScriptedServer;

// Connect always gets 500 ms. read_write bounds each read or write, answer_limit caps the answer's
// bytes, and deadline, when set, bounds the whole answer.
ExchangeLimits limits(std::size_t answer_limit, std::chrono::milliseconds read_write = 1s,
                      std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  return ExchangeLimits{.connect_timeout = 500ms,
                        .read_write_timeout = read_write,
                        .answer_limit = answer_limit,
                        .answer_deadline = deadline};
}

TEST(LoopbackExchange, SendsTheRequestWholeAndReadsTheAnswerToItsEnd) {
  const std::string answer(20000, 'a');  // more than one read's buffer
  // The handler's string is sent back for each request; returning nullopt sends nothing.
  ScriptedServer server([&](const std::string&) { return std::optional<std::string>(answer); });
  ASSERT_TRUE(server.listening());
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The limit equals the answer's size, so an answer of exactly the limit is accepted; the next
  // test adds one byte.
  auto got = common::loopback_exchange(server.port(), request, limits(answer.size()));
  ASSERT_TRUE(got.has_value()) << got.error().error.to_string();
  EXPECT_EQ(*got, answer);
  ASSERT_EQ(server.requests().size(), 1u);
  // The server saw the request byte for byte, so it was sent whole.
  EXPECT_EQ(server.requests()[0], request);
}

TEST(LoopbackExchange, AnAnswerOneByteOverTheLimitIsAnError) {
  // 101 bytes against a limit of 100: one byte over fails at the Read step with InvalidData.
  ScriptedServer server([](const std::string&) { return std::optional<std::string>(std::string(101, 'x')); });
  ASSERT_TRUE(server.listening());
  auto got = common::loopback_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", limits(100));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().step, ExchangeStep::Read);
  EXPECT_EQ(got.error().error.kind, common::IoErrorKind::InvalidData);
  EXPECT_EQ(got.error().error.to_string(), "the answer is too long");
}

TEST(LoopbackExchange, NoListenerFailsAtConnectWithItsErrno) {
  // free_port gives a port that nobody listens on, so the refusal is reported at the Connect step
  // with its errno.
  auto got = common::loopback_exchange(test_support::free_port(), "GET / HTTP/1.1\r\n\r\n", limits(100));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().step, ExchangeStep::Connect);
  EXPECT_EQ(got.error().error.os_code, ECONNREFUSED);
}

TEST(LoopbackExchange, ASilentPeerFailsAtReadAfterTheReadTimeout) {
  ScriptedServer server([](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(server.listening());
  const auto began = std::chrono::steady_clock::now();
  auto got = common::loopback_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", limits(100, 200ms));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().step, ExchangeStep::Read);
  // The timed-out read reports EAGAIN or EWOULDBLOCK; the check accepts either, since on some
  // systems they are the same value.
  EXPECT_TRUE(got.error().error.os_code == EAGAIN || got.error().error.os_code == EWOULDBLOCK)
      << got.error().error.to_string();
  // The window of 150 ms to 2 s around the 200 ms timeout leaves room for scheduling delays.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

// A peer that sends a byte every 20 ms never stalls a read, so only the
// deadline of the whole answer ends the exchange.
TEST(LoopbackExchange, ATricklingPeerIsCutOffAtTheAnswerDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // below.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    // Sending stops after at most 250 bytes over about 5 s, or earlier when stop is set; the
    // 1000-byte limit is never reached.
    for (int i = 0; i < 250 && !stop; ++i) {
      // MSG_NOSIGNAL turns a send to a closed client into an error instead of SIGPIPE, which ends
      // the loop.
      if (::send(connection, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
    ::close(connection);
  });

  const auto began = std::chrono::steady_clock::now();
  // A 1 s read timeout is far above the 20 ms gaps between bytes, so only the 300 ms deadline can
  // end the read.
  auto got = common::loopback_exchange(ntohs(address.sin_port), "GET / HTTP/1.1\r\n\r\n", limits(1000, 1s, 300ms));
  const auto took = std::chrono::steady_clock::now() - began;
  // The stop flag is set before the join, so the peer stops sending and the thread can end.
  stop = true;
  peer.join();
  ::close(listener);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().step, ExchangeStep::Read);
  EXPECT_EQ(got.error().error.kind, common::IoErrorKind::TimedOut);
  // This is well below the roughly 5 s the peer would trickle for, so the cut-off came from the
  // deadline.
  EXPECT_LT(took, 3s);
}

}  // namespace
