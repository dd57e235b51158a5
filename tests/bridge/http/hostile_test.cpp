// Requests the server cannot take end their own connection with an answer,
// and only that connection: no descriptor is left behind and the server
// goes on serving everyone else.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/http/test_harness.h"

namespace {

using http_test::RawConnection;
using http_test::TestBridge;

// Entries in /proc/self/fd are counted, skipping "." and "..". The descriptor opendir holds is
// counted on every call, so comparisons between calls still hold. Without /proc the function
// returns 0, and every comparison becomes equal.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// The chunks are appended as given. The caller writes all chunk framing, including any end chunk
// and trailer.
std::string chunked_post(std::string_view target, std::string_view chunks) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nhost: a\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n" +
         std::string(chunks);
}

// Only the transfer-encoding value varies. It is followed by one 5-byte chunk and the end chunk.
std::string with_coding(std::string_view coding) {
  return "POST /api/register HTTP/1.1\r\nhost: a\r\ncontent-type: application/json\r\ntransfer-encoding: " +
         std::string(coding) + "\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n";
}

TEST(HttpHostile, EveryRefusedRequestIsAnsweredAndClosedAndLeavesNoDescriptor) {
  TestBridge bridge;
  // A 70,000-byte value is used. A value of exactly 65,536 bytes is refused as well.
  const std::string big(70'000, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"long cookie", "GET /health HTTP/1.1\r\nhost: a\r\ncookie: " + big + "\r\n\r\n", 431},
      {"field value of exactly 65,536 bytes",
       "GET /health HTTP/1.1\r\nhost: a\r\nx-long: " + std::string(65'536, 'v') + "\r\n\r\n", 431},
      {"long field name", "GET /health HTTP/1.1\r\nhost: a\r\n" + big + ": 1\r\n\r\n", 431},
      {"head over the limit", "GET /health HTTP/1.1\r\nhost: a\r\n" + [] {
         // There are 3,000 small fields of about 47 to 50 bytes each, near 147,000 bytes in all.
         // No single field is long, so the refusal rests on the total head size.
         std::string fields;
         for (int i = 0; i < 3000; ++i) fields += "x-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
         return fields;
       }() + "\r\n",
       431},
      {"large trailer field, read body", chunked_post("/api/register", "2\r\n{}\r\n0\r\nx-trailer: " + big + "\r\n\r\n"),
       431},
      {"large trailer field, unread body", chunked_post("/health", "2\r\n{}\r\n0\r\nx-trailer: " + big + "\r\n\r\n"),
       431},
      {"trailer that never ends", chunked_post("/api/register", "2\r\n{}\r\n0\r\n" + [] {
         // There are 4,000 trailer fields with no closing blank line. The server must refuse on
         // size instead of waiting for the end.
         std::string fields;
         for (int i = 0; i < 4000; ++i) fields += "t" + std::to_string(i) + ": " + std::string(40, 't') + "\r\n";
         return fields;
       }()),
       431},
      {"chunk size not hexadecimal", chunked_post("/api/register", "zz\r\n{}\r\n0\r\n\r\n"), 400},
      {"chunk size too large", chunked_post("/api/register", "fffffffffffffffffff\r\n{}\r\n0\r\n\r\n"), 400},
      {"chunk extension malformed", chunked_post("/api/register", "2;=\r\n{}\r\n0\r\n\r\n"), 400},
      {"chunk size line that never ends", chunked_post("/health", "2;" + std::string(200'000, 'e')), 400},
      {"malformed chunk of an unread body", chunked_post("/health", "zz\r\n\r\n"), 400},
      {"identity coding", with_coding("identity"), 400},
      {"chunked then identity", with_coding("chunked, identity"), 400},
      {"gzip then chunked", with_coding("gzip, chunked"), 400},
      {"empty coding", with_coding(""), 400},
      {"coding on a bodiless route", "GET /health HTTP/1.1\r\nhost: a\r\ntransfer-encoding: identity\r\n\r\n", 400},
  };

  // Warm up, so that the server's lasting descriptors exist before counting,
  // and count once the warm-up connection is gone on both sides.
  ASSERT_EQ(bridge.request("GET", "/health").status, 200);
  // The count is sampled every 20 ms until it stays the same five times in a row, so it settles
  // before the cases begin.
  std::size_t before = open_descriptors();
  for (int settled = 0; settled < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = open_descriptors();
    settled = now == before ? settled + 1 : 0;
    before = now;
  }
  // Each refusal has an empty body and connection: close, and the server then ends the connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(bridge.port());
    raw.send(c.bytes);
    const auto reply = raw.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(3)));
  }

  // The server closes its side of each connection; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The count is polled for up to 5 s until it falls back to the settled value.
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open_descriptors(), before);
  // The server still answers a normal request after all the refusals.
  EXPECT_EQ(bridge.request("GET", "/health").status, 200);
}

// A well-formed chunked body with a small trailer is still read.
TEST(HttpHostile, ChunkedBodiesWithTrailersAreRead) {
  TestBridge bridge;
  RawConnection raw(bridge.port());
  // The chunks join into the 6 bytes {"regist, followed by a one-field trailer. The pipelined GET
  // checks that the connection kept its framing.
  raw.send(chunked_post("/api/register", "5\r\n{\"reg\r\n3\r\nist\r\n0\r\nx-checksum: 1\r\n\r\n") +
           "GET /health HTTP/1.1\r\nhost: a\r\n\r\n");
  const auto first = raw.read_reply();
  const auto second = raw.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 400);  // the body was read and parsed: it is not JSON
  EXPECT_EQ(second->status, 200);
}

}  // namespace
