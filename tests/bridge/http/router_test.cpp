// Binding a request head to a route or to an answer, before anything of its
// body is read.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/http/handlers.h"
#include "bridge/http/routed_application.h"
#include "bridge/http/router.h"
#include "bridge/http/state.h"
#include "bridge/http/test_harness.h"
#include "bridge/runtime/runtime.h"

namespace {

namespace beast_http = boost::beast::http;
using beast_http::verb;

const bridge::http::Router& the_router() {
  static const bridge::http::Router router = bridge::http::router(bridge::http::BridgeHttpState::create(
      bridge::registry::DocumentRegistry(std::string(http_test::kTokenSecret)),
      std::string(http_test::kRegistrationSecret), std::string(http_test::kProxySecret),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 9898), nullptr,
      bridge::runtime::background_helper_metadata()));
  return router;
}

// A row with a non-null handler expects a BoundRoute with that handler, params and query;
// otherwise status and close_after describe the HeadAnswer.
struct BindCase {
  std::string_view name;
  verb method;
  std::string_view target;
  std::string_view content_type;       // empty: none
  std::string_view transfer_encoding;  // empty: none
  // nullopt means the head declares no Content-Length.
  std::optional<std::uint64_t> content_length;
  // A route by its handler, or an answer's status (and whether the
  // connection ends after it).
  bridge::http::Handler handler;
  std::vector<std::string> params;
  std::optional<std::string> query;
  unsigned status = 0;
  bool close_after = false;
};

class Bind : public testing::TestWithParam<BindCase> {};

TEST_P(Bind, HeadGoesToItsRouteOrAnswer) {
  const BindCase& c = GetParam();
  beast_http::request_header<> head;
  head.method(c.method);
  head.target(c.target);
  if (!c.content_type.empty()) head.set(beast_http::field::content_type, c.content_type);
  if (!c.transfer_encoding.empty()) head.set(beast_http::field::transfer_encoding, c.transfer_encoding);

  // bind_request sees only the head and the declared length, never a body, so every outcome in the
  // table is decided before any body byte is read.
  const bridge::http::Binding binding = bridge::http::bind_request(the_router(), head, c.content_length);
  if (c.handler != nullptr) {
    const auto* bound = std::get_if<bridge::http::BoundRoute>(&binding);
    ASSERT_NE(bound, nullptr);
    // Handlers are compared as function pointers, which is how the route is identified.
    EXPECT_EQ(bound->route->handler, c.handler);
    EXPECT_EQ(bound->params, c.params);
    EXPECT_EQ(bound->query, c.query);
    return;
  }
  const auto* answer = std::get_if<bridge::http::HeadAnswer>(&binding);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->response.result_int(), c.status);
  EXPECT_EQ(answer->close_after, c.close_after);
}

// Params are percent-decoded ("a%20b" gives "a b") while the query stays raw. HEAD binds to the
// GET handler, and a chunked JSON PUT binds to write. An unknown path is 404, a wrong method 405,
// an invalid-UTF-8 param 400 and a non-JSON body 415. A declared 3 MiB body (413) and a transfer
// coding other than plain chunked (400) both also end the connection after the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bind,
    testing::Values(
        BindCase{"Read", verb::get, "/api/docs/a%20b?x=1", "", "", std::nullopt, &bridge::http::read_document,
                 {"a b"}, "x=1"},
        BindCase{"HeadIsGet", verb::head, "/api/docs/t", "", "", std::nullopt, &bridge::http::read_document, {"t"},
                 std::nullopt},
        BindCase{"JsonBody", verb::put, "/api/docs/t", "application/json", "chunked", std::nullopt,
                 &bridge::http::write_document, {"t"}, std::nullopt},
        BindCase{"Unknown", verb::get, "/nowhere/at/all", "", "", std::nullopt, nullptr, {}, std::nullopt, 404},
        BindCase{"WrongMethod", verb::delete_, "/api/docs/t", "", "", std::nullopt, nullptr, {}, std::nullopt, 405},
        BindCase{"BadUtf8Param", verb::get, "/api/docs/%FF", "", "", std::nullopt, nullptr, {}, std::nullopt, 400},
        BindCase{"NotJson", verb::put, "/api/docs/t", "text/plain", "", 2, nullptr, {}, std::nullopt, 415},
        BindCase{"BodyTooLong", verb::put, "/api/docs/t", "application/json", "", 3 * 1024 * 1024, nullptr, {},
                 std::nullopt, 413, true},
        BindCase{"OtherCoding", verb::get, "/api/health", "", "gzip, chunked", std::nullopt, nullptr, {}, std::nullopt,
                 400, true}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

// Whose body is a stranger's is told from the head alone: a registration's
// always (it proves itself only in its body), a document route's when
// nobody holds the token it names.
TEST(ApplicationHead, BodiesOfSendersWhoProvedNothingAreStrangers) {
  test_support::TempDir scratch;
  const auto note = scratch.path() / "note.md";
  test_support::write_file(note, "# note\n");
  // The token must come from a real registration so that the head's token is one the registry
  // holds.
  bridge::registry::DocumentRegistry registry{std::string(http_test::kTokenSecret)};
  const auto registered = registry.register_markdown_path_with_asset_root(note, std::nullopt);
  ASSERT_TRUE(registered);
  const std::string token = registered->token;
  const auto application = bridge::http::routed_application(bridge::http::BridgeHttpState::create(
      registry, std::string(http_test::kRegistrationSecret), std::string(http_test::kProxySecret),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 9898), nullptr,
      bridge::runtime::background_helper_metadata()));

  struct Case {
    verb method;
    std::string target;
    bool stranger;
  };
  // A registration is always a stranger's. A document route is a stranger's only when its token,
  // here sixteen A's, of the same length as real tokens, was never registered.
  const std::vector<Case> cases{
      {verb::post, "/api/register", true},
      {verb::put, "/api/docs/" + token, false},
      {verb::put, "/api/docs/AAAAAAAAAAAAAAAA", true},
      {verb::post, "/api/docs/" + token + "/wikilink", false},
      {verb::post, "/api/docs/AAAAAAAAAAAAAAAA/relative-link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    beast_http::request_header<> head;
    head.method(c.method);
    head.target(c.target);
    head.set(beast_http::field::content_type, "application/json");
    const auto decision = application->on_head(head, 10);
    // Every case must be answered after its body is read; only the stranger flag, set from the
    // head, differs.
    const auto* later = std::get_if<bridge::http::AnswerAfterBody>(&decision);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->stranger, c.stranger);
  }
}

}  // namespace
