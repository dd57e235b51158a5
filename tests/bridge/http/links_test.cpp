// The link routes, the image route and the choice of a link's base URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "bridge/registry/read_sizes.h"
#include "bridge/http/body_sources.h"
#include "bridge/http/document_answers.h"
#include "bridge/http/handlers.h"
#include "bridge/http/test_harness.h"
#include "common/constants.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::RegistryError;
using bridge::registry::RegistryErrorCase;
using http_test::Reply;
using http_test::TestBridge;
using testing::HasSubstr;
using testing::StartsWith;

// kProxy is the proxy secret that every state built by state_on holds unless told otherwise; the
// host table sends it, or altered copies of it, as the proxy-secret header.
const std::string kProxy(http_test::kProxySecret);

bridge::http::BridgeHttpState state_on(unsigned short port, std::string proxy_secret = kProxy) {
  return bridge::http::BridgeHttpState::create(
      bridge::registry::DocumentRegistry{std::string(http_test::kTokenSecret)}, "r", std::move(proxy_secret),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), nullptr,
      bridge::runtime::background_helper_metadata());
}

// The rows show the rule. The alias host with the listener's own port 9898 gives the alias URL
// with that port, with or without a secret. The alias with no usable port (none, :80, an empty
// port, 99999, or junk after a closing bracket) gives the alias without a port only when the
// header equals the state's secret after trimming. Every other host gives the loopback base: a
// wrong port, "+9898" outside brackets, a trailing dot, empty brackets, a non-ASCII byte or
// another name. Host matching ignores case.
TEST(PublicBaseUrl, HostHeaderTable) {
  const auto state = state_on(9898);
  const std::string base = "http://127.0.0.1:9898";
  const std::string alias = "http://marl.localhost";
  const std::string alias_port = "http://marl.localhost:9898";
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> secret;
    std::string expected;
  } cases[] = {
      {"127.0.0.1:9898", kProxy, base},
      {"[::1]:9898", std::nullopt, base},
      {"localhost:9898", kProxy, base},
      {std::nullopt, kProxy, base},
      {"", kProxy, base},
      {"marl.localhost:9898", std::nullopt, alias_port},
      {"MARL.LocalHost:9898", std::nullopt, alias_port},
      {"marl.localhost:9899", kProxy, base},
      {"marl.localhost", kProxy, alias},
      {"marl.localhost", std::nullopt, base},
      {"marl.localhost", "wrong", base},
      {"marl.localhost", "", base},
      {"marl.localhost", kProxy + " ", alias},  // header values lose surrounding white space
      {"marl.localhost", kProxy.substr(1), base},
      {"marl.localhost:80", kProxy, alias},
      {"marl.localhost:80", std::nullopt, base},
      {"marl.localhost:9898", kProxy, alias_port},
      {"[marl.localhost]:9898", std::nullopt, alias_port},
      {"[marl.localhost]:+9898", std::nullopt, alias_port},
      {"marl.localhost:+9898", kProxy, base},  // "+" only counts inside brackets' port
      {"[marl.localhost]junk", kProxy, alias},
      {"[marl.localhost", kProxy, base},
      {"marl.localhost:", kProxy, alias},
      {"marl.localhost:99999", std::nullopt, base},
      {"marl.localhost:99999", kProxy, alias},
      {"marl.localhost.:9898", std::nullopt, base},
      {"[]:9898", std::nullopt, base},
      {":9898", std::nullopt, base},
      {"marl.localhost\x80:9898", std::nullopt, base},
      {"other.localhost:9898", kProxy, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host=" + c.host.value_or("<none>") + " secret=" + c.secret.value_or("<none>"));
    boost::beast::http::fields headers;
    // Headers are set only for rows that carry a value, so a nullopt row tests a missing header
    // and a "" row tests an empty one.
    if (c.host) headers.set("host", *c.host);
    if (c.secret) headers.set("x-marl-proxy-secret", *c.secret);
    EXPECT_EQ(bridge::http::public_base_url_for_request(state, headers), c.expected);
  }

  // An empty proxy secret in the state never grants the form without a port.
  boost::beast::http::fields headers;
  headers.set("host", "marl.localhost");
  headers.set("x-marl-proxy-secret", "");
  // This state differs from `state` only in its empty proxy secret, so the loopback answer here
  // comes from that alone, even though the header matches it exactly.
  EXPECT_EQ(bridge::http::public_base_url_for_request(state_on(9898, ""), headers), base);
}

// Each error case goes through both the relative-link table and the image table. They part where a
// row shows it: LinkDenied is 403 link-denied for a link but 404 asset-not-found for an image.
// AssetMissing, FileGone, ReadFailed, Io and PathUnavailable all fall to 403 link-denied on links
// and to 404 on images. LinkTargetMissing is 404 on both, under different codes.
TEST(LinkErrorTables, ImageAndRelativeLinkTablesDifferFromTheGeneralOne) {
  struct Case {
    RegistryErrorCase error_case;
    int relative_status;
    const char* relative_error;
    int asset_status;
    const char* asset_error;
  } cases[] = {
      {RegistryErrorCase::UnknownToken, 404, "unknown-token", 404, "unknown-token"},
      {RegistryErrorCase::LinkTargetMissing, 404, "linked-file-not-found", 404, "asset-not-found"},
      {RegistryErrorCase::LinkDenied, 403, "link-denied", 404, "asset-not-found"},
      {RegistryErrorCase::AssetDenied, 403, "link-denied", 403, "asset-denied"},
      {RegistryErrorCase::UnsupportedAsset, 403, "link-denied", 403, "asset-denied"},
      {RegistryErrorCase::AssetMissing, 403, "link-denied", 404, "asset-not-found"},
      {RegistryErrorCase::FileGone, 403, "link-denied", 404, "asset-not-found"},
      {RegistryErrorCase::ReadFailed, 403, "link-denied", 404, "asset-not-found"},
      {RegistryErrorCase::Io, 403, "link-denied", 404, "asset-not-found"},
      {RegistryErrorCase::PathUnavailable, 403, "link-denied", 404, "asset-not-found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bridge::registry::error_case_name(c.error_case)));
    const auto relative = bridge::http::relative_link_error_response(RegistryError::of(c.error_case));
    EXPECT_EQ(relative.result_int(), static_cast<unsigned>(c.relative_status));
    // Only the error code and its closing quote are checked here, so the messages may vary by row;
    // the two exact-body checks after the loop pin one message for each table.
    EXPECT_THAT(relative.body(), StartsWith(std::string(R"({"error":")") + c.relative_error + "\""));
    const auto asset = bridge::http::asset_error_response(RegistryError::of(c.error_case));
    EXPECT_EQ(asset.result_int(), static_cast<unsigned>(c.asset_status));
    EXPECT_THAT(asset.body(), StartsWith(std::string(R"({"error":")") + c.asset_error + "\""));
  }
  EXPECT_EQ(bridge::http::relative_link_error_response(RegistryError::of(RegistryErrorCase::LinkTargetMissing)).body(),
            R"({"error":"linked-file-not-found","message":"linked Markdown file is unavailable"})");
  EXPECT_EQ(bridge::http::asset_error_response(RegistryError::of(RegistryErrorCase::AssetMissing)).body(),
            R"({"error":"asset-not-found","message":"image is unavailable"})");
}

// The path names a file that was never written in an empty directory, which stands for an image
// removed between lookup and read. The image answer is still a 404 with the image body and keeps
// referrer-policy no-referrer.
TEST(LinkErrorTables, ImageGoneBeforeItIsReadIsNotFound) {
  test_support::TempDir dir;
  // The braces give the file path and the content type to answer with.
  const auto response = bridge::http::asset_file_response({dir / "vanished.png", "image/png"});
  EXPECT_EQ(response.result_int(), 404u);
  EXPECT_EQ(response.body(), R"({"error":"asset-not-found","message":"image is unavailable"})");
  EXPECT_EQ(response["referrer-policy"], "no-referrer");
}

// A document in root/sub with the asset root `root`, and files inside and
// outside that root, symbolic links included.
struct LinkRoutes : testing::Test {
  // doc.md sits in root/sub with asset root `root`, so ".." may climb as far as root but no
  // further. link.md points to a file inside root. escape.md and link.png point outside. `out` is
  // a directory link to outside, and `inner` is a relative directory link to img. The tables use
  // these to show that a file reached through a symbolic link is refused even when it stays in
  // root, while directory links along the path are followed.
  LinkRoutes() {
    root = bridge.scratch() / "root";
    outside = bridge.scratch() / "outside";
    test_support::write_file(root / "sub" / "doc.md", "[[Plan]]\n");
    test_support::write_file(root / "sub" / "other.md", "other");
    test_support::write_file(root / "sibling.md", "sibling");
    test_support::write_file(root / "sub" / "table.csv", "a,b\n");
    test_support::write_file(root / "sub" / "a.txt", "text");
    test_support::write_file(outside / "outside.md", "outside");
    test_support::write_file(root / "sub" / "img" / "a.png", "PNGDATA");
    test_support::write_file(root / "sub" / "img" / "a b.png", "SPACED");
    test_support::write_file(root / "sub" / "img" / "shot[1].png", "BRACKETS");
    test_support::write_file(root / "b.JpEg", "JPEGDATA");
    test_support::write_file(root / "sub" / "d.svg", "<svg/>");
    test_support::write_file(outside / "c.png", "SECRET");
    fs::create_symlink(root / "sibling.md", root / "sub" / "link.md");
    fs::create_symlink(outside / "outside.md", root / "sub" / "escape.md");
    fs::create_symlink(outside / "c.png", root / "sub" / "link.png");
    fs::create_directory_symlink(outside, root / "sub" / "out");
    test_support::write_file(root / "sub" / "img" / "caption.md", "caption");
    fs::create_directory_symlink("img", root / "sub" / "inner");
    // The second argument sets the asset root; every route in this fixture names doc.md through
    // the returned token.
    token = bridge.register_file(root / "sub" / "doc.md", root);
  }

  // Posts {"target": ...} to /api/docs/<token>/<kind>; json::quote escapes the target, so quotes,
  // NUL bytes and absolute paths reach the server as given.
  Reply link(std::string_view kind, const std::string& target, http_test::Headers headers = {}) {
    return bridge.post_json("/api/docs/" + token + "/" + std::string(kind), R"({"target":)" + json::quote(target) + "}",
                            std::move(headers));
  }

  TestBridge bridge;
  fs::path root;
  fs::path outside;
  std::string token;
};

TEST_F(LinkRoutes, RelativeLinkTable) {
  struct Case {
    std::string target;
    int status;
    std::string error;  // empty for success
  } cases[] = {
      {"other.md", 200, ""},
      {"./table.csv", 200, ""},
      {"../sibling.md", 200, ""},
      {"../../outside/outside.md", 403, "link-denied"},
      {"%2e%2e/sibling.md", 404, "linked-file-not-found"},  // links are not percent-decoded
      {(root / "sibling.md").string(), 403, "link-denied"},
      {"link.md", 403, "link-denied"},
      {"escape.md", 403, "link-denied"},
      {"out/outside.md", 403, "link-denied"},
      // Directory links on the way are followed, ".." after one too.
      {"inner/caption.md", 200, ""},
      {"out/../root/sub/other.md", 200, ""},
      {"out/../other.md", 404, "linked-file-not-found"},
      {"gone.md", 404, "linked-file-not-found"},
      {"a.txt", 403, "link-denied"},
      {"other.md#part", 403, "link-denied"},
      {std::string("other.md\0x", 10), 403, "link-denied"},
      {"", 403, "link-denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = link("relative-link", c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.error.empty()) {
      // A success answers a URL made of the loopback base on this bridge's port followed by the
      // /d/ route.
      EXPECT_THAT(reply.body, StartsWith(R"({"url":"http://127.0.0.1:)" + std::to_string(bridge.port()) + "/d/"));
    } else {
      EXPECT_THAT(reply.body, StartsWith(R"({"error":")" + c.error + "\""));
    }
  }
  // An unknown token is 404. A body that names "href" instead of "target" is 422, because the
  // required field is missing.
  EXPECT_EQ(bridge.post_json("/api/docs/nope/relative-link", R"({"target":"other.md"})").status, 404);
  EXPECT_EQ(bridge.post_json("/api/docs/" + token + "/relative-link", R"({"href":"other.md"})").status, 422);
}

// Link answers choose their base the same way public_base_url_for_request does: the alias with the
// bridge's port, the bare alias only with the proxy secret, and loopback for a bare alias without
// it.
TEST_F(LinkRoutes, LinkAnswersFollowTheHostOfTheRequest) {
  const std::string port = std::to_string(bridge.port());
  const Reply on_alias = link("relative-link", "other.md", {{"host", "marl.localhost:" + port}});
  EXPECT_THAT(on_alias.body, StartsWith(R"({"url":"http://marl.localhost:)" + port + "/d/"));
  const Reply via_proxy = link("wikilink", "other", {{"host", "marl.localhost"}, {"x-marl-proxy-secret", kProxy}});
  EXPECT_THAT(via_proxy.body, StartsWith(R"({"url":"http://marl.localhost/d/)"));
  const Reply plain = link("wikilink", "other", {{"host", "marl.localhost"}});
  EXPECT_THAT(plain.body, StartsWith(R"({"url":"http://127.0.0.1:)" + port + "/d/"));

  // Without any Host header (HTTP/1.0) the loopback base is used.
  http_test::RawConnection raw(bridge.port());
  const std::string body = R"({"target":"other"})";
  // content-length must equal body.size(), or the server would wait for more bytes or read the
  // body short.
  raw.send("POST /api/docs/" + token + "/wikilink HTTP/1.0\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto reply = raw.read_reply();
  // read_reply yields an empty optional when no complete reply arrived.
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->body, StartsWith(R"({"url":"http://127.0.0.1:)" + port + "/d/"));
  // The answer is the registration record of the target.
  EXPECT_THAT(reply->body, HasSubstr(R"(","kind":"markdown","displayName":"other.md","displayPath":")"));
}

TEST_F(LinkRoutes, WikilinkCreatesMissingNotesOnlyBesideTheDocument) {
  const Reply found = link("wikilink", "Other");
  EXPECT_EQ(found.status, 200);
  EXPECT_FALSE(fs::exists(root / "sub" / "Other.md"));  // the existing other.md was found

  const Reply created = link("wikilink", "../../fresh");
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(fs::exists(root / "sub" / "fresh.md"));
  EXPECT_FALSE(fs::exists(root / "fresh.md"));
  EXPECT_FALSE(fs::exists(bridge.scratch() / "fresh.md"));

  // A symbolic link where the new note would go is neither followed nor
  // written through: the registration refuses it.
  const Reply through_link = link("wikilink", "escape");
  // escape.md already exists as a symbolic link to outside, so creating the note there is refused
  // with 400 and outside.md keeps its bytes.
  EXPECT_EQ(through_link.status, 400);
  EXPECT_EQ(test_support::read_file(outside / "outside.md"), "outside");

  // A body without "target" is 422. An unknown token gets the same unknown-token body as the
  // document routes.
  EXPECT_EQ(bridge.post_json("/api/docs/" + token + "/wikilink", "{}").status, 422);
  const Reply unknown = bridge.post_json("/api/docs/nope/wikilink", R"({"target":"x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"unknown-token","message":"document token is unknown or expired"})");
}

// Unlike link targets, the path query is decoded: %2F and "+" become "/" and a space. Containment
// is judged after decoding, so a percent-encoded escape is still asset-denied. A file link
// (link.png) is refused while a directory link (inner) is followed. SVG and a directory are
// refused with 403, a missing file is 404, and an empty path is 403.
TEST_F(LinkRoutes, ImageTable) {
  struct Case {
    std::string query;
    int status;
    std::string expected;  // body for 200, error code otherwise
  } cases[] = {
      {"?path=img/a.png", 200, "PNGDATA"},
      {"?path=img%2Fa.png", 200, "PNGDATA"},
      {"?path=img/a+b.png", 200, "SPACED"},
      {"?path=img/shot[1].png", 200, "BRACKETS"},  // brackets as browsers send them, unescaped
      {"?path=../b.JpEg", 200, "JPEGDATA"},
      {"?path=../../outside/c.png", 403, "asset-denied"},
      {"?path=%2E%2E%2F%2E%2E%2Foutside%2Fc.png", 403, "asset-denied"},
      {"?path=" + (outside / "c.png").string(), 403, "asset-denied"},
      {"?path=link.png", 403, "asset-denied"},
      {"?path=out/c.png", 403, "asset-denied"},
      {"?path=inner/a.png", 200, "PNGDATA"},
      {"?path=out/../root/sub/img/a.png", 200, "PNGDATA"},
      {"?path=out/../img/a.png", 404, "asset-not-found"},
      {"?path=d.svg", 403, "asset-denied"},
      {"?path=img", 403, "asset-denied"},
      {"?path=missing.png", 404, "asset-not-found"},
      {"?path=", 403, "asset-denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = bridge.request("GET", "/api/docs/" + token + "/asset" + c.query);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.expected);
      // ElementsAre fixes both which own headers an image answer carries and their order.
      EXPECT_THAT(reply.own_header_names(), testing::ElementsAre("content-type", "cache-control", "referrer-policy",
                                                                 "x-content-type-options"));
      EXPECT_EQ(reply.header("cache-control"), "private, no-store");
    } else {
      EXPECT_THAT(reply.body, StartsWith(R"({"error":")" + c.expected + "\""));
      // No refusal may carry the bytes of the outside file, so a denied image never leaks into its
      // error body.
      EXPECT_THAT(reply.body, testing::Not(HasSubstr("SECRET")));
    }
  }
  // The content type follows the extension regardless of case: .JpEg answers image/jpeg.
  EXPECT_EQ(bridge.request("GET", "/api/docs/" + token + "/asset?path=img/a.png").header("content-type"), "image/png");
  EXPECT_EQ(bridge.request("GET", "/api/docs/" + token + "/asset?path=../b.JpEg").header("content-type"), "image/jpeg");

  // A missing path or a repeated one is 400 from query parsing, before the token is looked up; an
  // unknown token with a valid query is 404.
  const Reply no_path = bridge.request("GET", "/api/docs/" + token + "/asset");
  EXPECT_EQ(no_path.status, 400);
  EXPECT_EQ(no_path.body, "Failed to deserialize query string: missing field `path`");
  const Reply twice = bridge.request("GET", "/api/docs/" + token + "/asset?path=a.png&path=b.png");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(bridge.request("GET", "/api/docs/nope/asset?path=img/a.png").status, 404);
}

// Images of any size are sent byte for byte with the same headers, the
// large ones from their file a piece at a time; one that changes meanwhile
// is cut short.
TEST_F(LinkRoutes, ImagesOfAnySizeAreSentAsTheirFileHoldsThem) {
  // The sizes sit at the read-size thresholds: one past kReadInPlace, one below and exactly at
  // kStreamedFile, and ten pieces plus 5, so the last piece sent is partial.
  const std::size_t piece = bridge::registry::read_sizes::kPiece;
  for (const std::size_t size : {std::size_t{bridge::registry::read_sizes::kReadInPlace + 1}, std::size_t{bridge::registry::read_sizes::kStreamedFile - 1},
                                 std::size_t{bridge::registry::read_sizes::kStreamedFile}, 10 * piece + 5}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // Each byte depends on its index, so a piece sent twice or out of place would not compare
    // equal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    test_support::write_file(root / "sub" / "img" / "large.png", bytes);
    const Reply reply = bridge.request("GET", "/api/docs/" + token + "/asset?path=img/large.png");
    EXPECT_EQ(reply.status, 200);
    // EXPECT_TRUE on == keeps a failure from printing megabytes of body.
    EXPECT_TRUE(reply.body == bytes);
    EXPECT_THAT(reply.own_header_names(), testing::ElementsAre("content-type", "cache-control", "referrer-policy",
                                                               "x-content-type-options"));
    // HEAD must announce the same content-length that GET sends, and send no body.
    const Reply head = bridge.request("HEAD", "/api/docs/" + token + "/asset?path=img/large.png");
    EXPECT_EQ(head.header("content-length"), std::to_string(size));
    EXPECT_EQ(head.body, "");
  }

  test_support::write_file(root / "sub" / "img" / "large.png", std::string(16 * 1024 * 1024, 'p'));
  http_test::RawConnection reader(bridge.port(), "127.0.0.1", 16 * 1024);
  reader.send("GET /api/docs/" + token + "/asset?path=img/large.png HTTP/1.1\r\nhost: a\r\n\r\n");
  ASSERT_TRUE(reader.readable_within(std::chrono::seconds(5)));
  // The file is cut to half its size only after the head has become readable, so the answer is
  // already under way when the file changes.
  fs::resize_file(root / "sub" / "img" / "large.png", 8 * 1024 * 1024);
  // An empty result means the connection ended before a whole reply arrived, which is how the
  // cut-short answer shows.
  EXPECT_FALSE(reader.read_reply());
}

}  // namespace
