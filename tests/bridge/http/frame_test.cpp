// The frame of the bridge's HTTP server: route table edges, the rejections of
// malformed requests, the JSON response form, connection handling and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <memory>
#include <string_view>

#include "bridge/http/handlers.h"
#include "bridge/http/request.h"
#include "bridge/http/test_harness.h"
#include "bridge/http/transport/wire.h"

namespace {

using http_test::RawConnection;
using http_test::Reply;
using http_test::TestBridge;
using testing::ElementsAre;
using testing::StartsWith;

// The pieces are joined without escaping, so callers pass a secret and path with no quotes or
// backslashes.
std::string register_body(std::string_view secret, std::string_view path) {
  return std::string(R"({"registrationSecret":")") + std::string(secret) + R"(","path":")" + std::string(path) + "\"}";
}

// Each target is a real route changed by one character or segment (a trailing slash, a doubled
// slash, a percent-encoded letter, a missing token). Every one must miss, so routes match the raw
// path exactly, with no normalising or decoding first. The 404 has no body and no content type,
// only a length of zero.
TEST(HttpFrame, UnknownPathsAnswerBare404) {
  TestBridge bridge;
  for (const char* target : {"/health/", "/api/docs", "/api/docs/", "/assets/", "/nope", "//health", "/%68ealth",
                             "/d/", "/api/docs/abc/status/", "/api/register/"}) {
    SCOPED_TRACE(target);
    const Reply reply = bridge.request("GET", target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.header("content-type"));
    EXPECT_EQ(reply.header("content-length"), "0");
  }
}

// The allow value is a comma list with no spaces. Wherever GET is allowed, HEAD is too. A 405,
// like a 404, carries no body and no content type.
TEST(HttpFrame, KnownPathWithOtherMethodAnswers405WithAllow) {
  TestBridge bridge;
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"DELETE", "/api/docs/abc", "GET,HEAD,PUT"},  {"POST", "/api/docs/abc", "GET,HEAD,PUT"},
      {"GET", "/api/register", "POST"},             {"HEAD", "/api/register", "POST"},
      {"POST", "/health", "GET,HEAD"},              {"PUT", "/d/abc", "GET,HEAD"},
      {"GET", "/api/docs/abc/open-in-app", "POST"}, {"DELETE", "/assets/app.js", "GET,HEAD"},
      {"PATCH", "/api/docs/abc/wikilink", "POST"},  {"OPTIONS", "/marl-icon.png", "GET,HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply reply = bridge.request(c.method, c.target);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("allow"), c.allow);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.header("content-type"));
  }
}

// HEAD is answered like GET with the body dropped. The header names match, and the length still
// states the size of GET's body.
TEST(HttpFrame, HeadAnswersTheHeadersOfGetWithoutBody) {
  TestBridge bridge;
  const Reply get = bridge.request("GET", "/health");
  const Reply head = bridge.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Headers are compared by name only.
  EXPECT_EQ(head.own_header_names(), get.own_header_names());
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

// An unknown token is a simple way to get a JSON error answer.
TEST(HttpFrame, JsonAnswersCarryTheThreeHeadersInOrderAndFraming) {
  TestBridge bridge;
  const Reply reply = bridge.request("GET", "/api/docs/unknown");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"unknown-token","message":"document token is unknown or expired"})");
  // ElementsAre checks order as well as the exact set. Framing headers such as content-length and
  // date are not among the reply's own names; they are checked on their own below.
  EXPECT_THAT(reply.own_header_names(), ElementsAre("content-type", "referrer-policy", "x-content-type-options"));
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
  ASSERT_TRUE(reply.header("date"));
  // This is the fixed-length date form: weekday, two-digit day, month, four-digit year, time, and
  // a literal GMT.
  EXPECT_THAT(*reply.header("date"), testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                           "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
}

TEST(HttpFrame, HttpDateIsImfFixdate) {
  // 1994-11-06 08:49:37 UTC, the example of the HTTP standard.
  const auto when = std::chrono::system_clock::from_time_t(784111777);
  // The day is padded to two digits and the zone is always written as GMT.
  EXPECT_EQ(bridge::http::http_date(when), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Each rejection, its status and the beginning of its plain text.
TEST(HttpFrame, ExtractorRejectionsArePlainText) {
  TestBridge bridge;
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    http_test::Headers headers;
    int status;
    std::string text_start;
  };
  // Each case uses the right secret, so the only fault in a request is the one its name gives.
  const std::string right = std::string(http_test::kRegistrationSecret);
  // Some refusals come from the query, some from content-type checking, some from JSON syntax
  // (400) and some from mapping onto the target type (422). A missing key, a wrong type and a
  // repeated key all end at 422.
  const std::vector<Case> cases = {
      {"path not UTF-8", "GET", "/api/docs/%FF%FE", "", {}, 400, "Invalid URL: Invalid UTF-8 in `doc_token`"},
      {"wildcard not UTF-8", "GET", "/assets/%C3", "", {}, 400, "Invalid URL: Invalid UTF-8 in `asset_path`"},
      {"nonce twice", "GET", "/health?nonce=a&nonce=b", "", {}, 400,
       "Failed to deserialize query string: duplicate field `nonce`"},
      {"no content type", "POST", "/api/register", register_body(right, "/x.md"), {}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "POST", "/api/register", register_body(right, "/x.md"), {{"content-type", "text/plain"}}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"bad syntax", "POST", "/api/register", R"({"registrationSecret":)", {{"content-type", "application/json"}},
       400, "Failed to parse the request body as JSON"},
      {"trailing text", "POST", "/api/register", register_body(right, "/x.md") + " x",
       {{"content-type", "application/json"}}, 400, "Failed to parse the request body as JSON"},
      {"not UTF-8", "POST", "/api/register", "{\"registrationSecret\":\"\xff\",\"path\":\"/x\"}",
       {{"content-type", "application/json"}}, 400, "Failed to parse the request body as JSON"},
      {"missing key", "POST", "/api/register", R"({"path":"/x.md"})", {{"content-type", "application/json"}}, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"wrong type", "POST", "/api/register", R"({"registrationSecret":1,"path":"/x.md"})",
       {{"content-type", "application/json"}}, 422, "Failed to deserialize the JSON body into the target type"},
      {"key twice", "POST", "/api/register", R"({"registrationSecret":"a","registrationSecret":"a","path":"/x"})",
       {{"content-type", "application/json"}}, 422, "Failed to deserialize the JSON body into the target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = bridge.request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    // Only the start is fixed, because the rest of the text may carry detail about the fault.
    EXPECT_THAT(reply.body, StartsWith(c.text_start));
    // Rejections are plain text. They lack the two headers that JSON answers carry, which tells
    // them apart from handler answers.
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(reply.header("referrer-policy"));
    EXPECT_FALSE(reply.header("x-content-type-options"));
  }
}

TEST(HttpFrame, MissingKeyRejectionNamesTheKey) {
  TestBridge bridge;
  // The 422 text names the missing key, so a client can see which field to add.
  const Reply reply = bridge.post_json("/api/register", R"({"path":"/x.md"})");
  EXPECT_THAT(reply.body, testing::HasSubstr("missing field `registrationSecret`"));
}

// A type is JSON when its subtype is json or ends in +json, compared without regard to case.
// Parameters may follow, but they must be well formed: a bare "charset" with no value is refused.
// Lookalikes such as jsonx or json+xml are refused too.
TEST(HttpFrame, JsonMediaTypes) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.api+json; charset=utf-8", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/", false},
      {"application", false},
      {"", false},
      {"application/json; charset", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    boost::beast::http::fields fields;
    fields.set("content-type", c.value);
    EXPECT_EQ(bridge::http::is_json_content_type(fields), c.json);
  }
  // With no content-type header at all, the request is not JSON.
  EXPECT_FALSE(bridge::http::is_json_content_type(boost::beast::http::fields{}));
}


// A query is often a view into a longer text (the request target, the
// request head); decoding reads the query and nothing that follows it.
TEST(HttpFrame, QueryDecodingStopsAtTheEndOfTheQuery) {
  using Pairs = bridge::http::FormPairs;
  struct Case {
    // Each case gives the text, the length of the query part, and the pairs that only that part
    // decodes to.
    const char* text;  // the query, then what follows it in memory
    std::size_t query_length;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=2#frag", 7, Pairs{{"a", "1"}, {"b", "2"}}},
      {"path=shot%5B1%5D.png HTTP/1.1\r\nHost: 127.0.0.1", 20, Pairs{{"path", "shot[1].png"}}},
      {"x=a+b&c=3", 5, Pairs{{"x", "a b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole text on the heap without a NUL byte after it.
    const std::string_view whole(c.text);
    // The buffer is exactly the text's size with nothing after it. A read past the view therefore
    // lands beyond the allocation instead of on a terminator.
    const auto buffer = std::make_unique<char[]>(whole.size());
    std::copy(whole.begin(), whole.end(), buffer.get());
    // Only query_length bytes are handed over. For "a=1&b=2#frag" with 7, decoding stops before
    // '#'. For "x=a+b&c=3" with 5, it yields just x="a b": '+' becomes a space, and c is never
    // seen.
    EXPECT_EQ(bridge::http::decode_form(std::string_view(buffer.get(), c.query_length)), c.pairs);
  }
}
// A body of exactly the limit is read; one byte more is refused before the
// handler runs, whether announced by its length or sent in chunks.
TEST(HttpFrame, BodyLimitIsTwoMebibytes) {
  TestBridge bridge;
  // The body is padded with 'a' to exactly `size` bytes. `size` must be at least the head and tail
  // lengths, or the subtraction wraps.
  auto body_of_size = [](std::size_t size) {
    const std::string head = R"({"registrationSecret":"wrong","path":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  // 2,097,152 bytes is exactly 2 MiB, the limit, so the body is accepted. The wrong secret then
  // gives 403.
  const Reply at_limit = bridge.post_json("/api/register", body_of_size(2'097'152));
  EXPECT_EQ(at_limit.status, 403);  // read, parsed and judged by the handler

  // One byte over the limit is refused with 413 before the handler judges the secret.
  const Reply over = bridge.post_json("/api/register", body_of_size(2'097'153));
  EXPECT_EQ(over.status, 413);
  EXPECT_THAT(over.body, StartsWith("Failed to buffer the request body"));
  EXPECT_THAT(over.body, testing::EndsWith("length limit exceeded"));

  // Chunked: the length is only known while reading.
  const std::string body = body_of_size(2'097'153);
  RawConnection raw(bridge.port());
  std::string request =
      "POST /api/register HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  // The body is sent in chunks of 65,536 bytes, with the last chunk shorter. No length header
  // exists, so the limit must be enforced while reading.
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const std::string component = body.substr(at, 65536);
    char size_line[32];
    // Chunk sizes are hexadecimal, as chunked coding requires; 65,536 is written "10000".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", component.size());
    request += size_line + component + "\r\n";
  }
  // A zero-size chunk and a blank line end the chunked body.
  request += "0\r\n\r\n";
  raw.send(request);
  const auto chunked = raw.read_reply();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
}

TEST(HttpFrame, PersistentConnectionsForHttp11AndKeepAlive10) {
  TestBridge bridge;
  {
    RawConnection raw(bridge.port());
    // Two requests sent in one write are answered in order on the same connection.
    raw.send("GET /health HTTP/1.1\r\nhost: a\r\n\r\nGET /api/docs/x HTTP/1.1\r\nhost: a\r\n\r\n");
    const auto first = raw.read_reply();
    const auto second = raw.read_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 404);
    // After a request with connection: close, the answer repeats close and the server then ends
    // the connection.
    raw.send("GET /health HTTP/1.1\r\nhost: a\r\nconnection: close\r\n\r\n");
    const auto third = raw.read_reply();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->header("connection"), "close");
    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(2)));
  }
  {
    RawConnection raw(bridge.port());
    // An HTTP/1.0 request without keep-alive gets a 1.0 answer, and the connection is closed after
    // it.
    raw.send("GET /health HTTP/1.0\r\n\r\n");
    const auto reply = raw.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->version, 10);
    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(2)));
  }
  {
    RawConnection raw(bridge.port());
    // Keep-alive on HTTP/1.0 is echoed back, and the connection stays open for a second request.
    raw.send("GET /health HTTP/1.0\r\nconnection: keep-alive\r\n\r\n");
    const auto first = raw.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("connection"), "keep-alive");
    raw.send("GET /health HTTP/1.0\r\nconnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(raw.read_reply());
  }
}

// A body that no handler reads is skipped, so the next request on the same
// connection is read from the right place.
TEST(HttpFrame, UnreadBodiesDoNotDesynchroniseTheConnection) {
  TestBridge bridge;
  RawConnection raw(bridge.port());
  // The first request declares a 22-byte body, which is exactly "GET /nope HTTP/1.1\r\n\r\n". That
  // text must be skipped as body, so no 404 appears. The POST is refused with 415, and its 5-byte
  // "hello" is skipped in turn before the last GET.
  raw.send(
      "GET /health HTTP/1.1\r\nhost: a\r\ncontent-length: 22\r\n\r\nGET /nope HTTP/1.1\r\n\r\n"
      "POST /api/register HTTP/1.1\r\nhost: a\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\nhello"
      "GET /health HTTP/1.1\r\nhost: a\r\n\r\n");
  const auto first = raw.read_reply();
  const auto second = raw.read_reply();
  const auto third = raw.read_reply();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 415);
  EXPECT_EQ(third->status, 200);
}

// A client that waits for "100 Continue" gets it only when its body is
// wanted; otherwise it gets the answer and the connection ends.
TEST(HttpFrame, ExpectContinue) {
  TestBridge bridge;
  // The secret is wrong, so once the body is read the handler answers 403.
  const std::string body = register_body("wrong", "/x.md");
  {
    RawConnection raw(bridge.port());
    // The head ends without a body. The server must send 100 before the client sends the body.
    raw.send("POST /api/register HTTP/1.1\r\nhost: a\r\ncontent-type: application/json\r\nexpect: 100-continue\r\n"
             "content-length: " + std::to_string(body.size()) + "\r\n\r\n");
    const auto interim = raw.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    raw.send(body);
    const auto reply = raw.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
  }
  {
    RawConnection raw(bridge.port());
    // With text/plain the body is never wanted. No 100 is sent: the 415 comes at once.
    raw.send("POST /api/register HTTP/1.1\r\nhost: a\r\ncontent-type: text/plain\r\nexpect: 100-continue\r\n"
             "content-length: " + std::to_string(body.size()) + "\r\n\r\n");
    const auto reply = raw.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 415);
    EXPECT_EQ(reply->header("connection"), "close");
  }
}

TEST(HttpFrame, MalformedRequestsAndHttp2AreRefused) {
  TestBridge bridge;
  // The inputs are an HTTP/2 connection preface, a header line without a colon, and a space inside
  // the target. Each gets a 400 and then a closed connection.
  for (const char* bytes : {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "GET /health HTTP/1.1\r\nbad header line\r\n\r\n",
                            "GET /he alth HTTP/1.1\r\nhost: a\r\n\r\n"}) {
    SCOPED_TRACE(bytes);
    RawConnection raw(bridge.port());
    raw.send(bytes);
    const auto reply = raw.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(2)));
  }
  // An upgrade to h2c is not taken up: the request is answered over HTTP/1.1.
  const Reply reply = bridge.request("GET", "/health", "", {{"connection", "Upgrade, HTTP2-Settings"},
                                                            {"upgrade", "h2c"},
                                                            {"http2-settings", "AAMAAABkAARAAAAAAAIAAAAA"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.version, 11);
  EXPECT_FALSE(reply.header("upgrade"));
}

// Connections that never complete a request head are closed after the head
// time-out; one that completes its requests in time is served as usual.
TEST(HttpFrame, RequestHeadTimeOutClosesIdleAndSlowConnections) {
  http_test::BridgeOptions options;
  // The head time-out is cut to 300 ms, so the 3-second waits below leave a wide margin.
  options.server.request_head_timeout = std::chrono::milliseconds(300);
  TestBridge bridge(options);

  // The idle connection sends nothing at all. The slow one sends a head without its closing blank
  // line.
  RawConnection idle(bridge.port());
  RawConnection slow(bridge.port());
  slow.send("GET /health HTTP/1.1\r\nhost: a\r\n");  // never finished
  RawConnection served(bridge.port());
  served.send("GET /health HTTP/1.1\r\nhost: a\r\n\r\n");
  const auto reply = served.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // Each connection is closed on its own time-out, while the served one was answered in between.
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(3)));
  EXPECT_TRUE(slow.closed_within(std::chrono::seconds(3)));
  // Between requests the same limit applies: an idle persistent connection
  // ends too.
  EXPECT_TRUE(served.closed_within(std::chrono::seconds(3)));
}

TEST(HttpFrame, DefaultHeadAndWriteTimeOutsAreThirtySeconds) {
  // The constant and the defaults of ServerOptions must agree.
  EXPECT_EQ(bridge::http::kRequestHeadTimeout, std::chrono::seconds(30));
  EXPECT_EQ(bridge::http::ServerOptions{}.request_head_timeout, std::chrono::seconds(30));
  EXPECT_EQ(bridge::http::ServerOptions{}.write_timeout, std::chrono::seconds(30));
}

TEST(HttpFrame, StopClosesIdleConnectionsAndRefusesNewOnes) {
  auto bridge = std::make_unique<TestBridge>();
  const unsigned short port = bridge->port();
  RawConnection idle(port);
  RawConnection used(port);
  used.send("GET /health HTTP/1.1\r\nhost: a\r\n\r\n");
  ASSERT_TRUE(used.read_reply());

  // stop returns true when it finishes within the 5 s given.
  EXPECT_TRUE(bridge->stop(std::chrono::seconds(5)));
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(2)));
  EXPECT_TRUE(used.closed_within(std::chrono::seconds(2)));
  // After stop nothing listens on the port, so connecting throws.
  EXPECT_THROW(RawConnection late(port), boost::system::system_error);
}

}  // namespace
