// The browser app: the path test, the directory provider, the static files,
// the document page and the link-unavailable page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/http/assets.h"
#include "bridge/http/handlers.h"
#include "bridge/http/test_harness.h"

namespace {

namespace fs = std::filesystem;
using http_test::Reply;
using http_test::TestBridge;
using testing::ElementsAre;
using testing::HasSubstr;

const std::string kPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data: https: http:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'";

// Accepted here are plain relative names, spaces and backslashes, dot runs inside a segment and
// leading dots. Rejected are the empty path, absolute paths, empty segments from "//" or a
// trailing "/", and any segment that is exactly "." or "..".
TEST(AssetPaths, SafePathTest) {
  struct Case {
    const char* path;
    bool safe;
  } cases[] = {
      {"index.html", true},  {"assets/app.js", true}, {"a b\\c.js", true},  {"..a/b..", true},  {".hidden", true},
      {"", false},           {"/etc/passwd", false},  {"a//b", false},      {"a/", false},      {".", false},
      {"..", false},         {"../x", false},         {"a/../b", false},    {"a/..", false},    {"./a", false},
      {"a/./b", false},      {"a/.", false},          {"/", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure inside the loop with the path under test.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(bridge::http::is_safe_asset_path(c.path), c.safe);
  }
}

// The type comes from the exact, case-sensitive last extension. "APP.JS", ".js.gz", a bare ".js"
// with no stem, a name with no dot, an extension on a directory segment and a trailing dot all
// fall back to application/octet-stream.
TEST(AssetPaths, ContentTypeByExactExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.js", "text/javascript"},       {"a.mjs", "text/javascript"},        {"a.css", "text/css"},
      {"index.html", "text/html"},       {"a.json", "application/json"},      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},            {"a.jpg", "image/jpeg"},             {"a.jpeg", "image/jpeg"},
      {"a.webp", "image/webp"},          {"a.woff", "font/woff"},             {"f/a.woff2", "font/woff2"},
      {"APP.JS", "application/octet-stream"}, {"a.js.gz", "application/octet-stream"},
      {".js", "application/octet-stream"},    {"js", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"}, {"a.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(bridge::http::asset_content_type(c.path), c.type);
  }
}

// secret.txt sits one level above the provider's root. Reading it through "..", or by its absolute
// path, would mean the root is not enforced.
TEST(AssetPaths, ProviderReadsOnlyInsideItsRoot) {
  test_support::TempDir dir;
  test_support::write_file(dir / "secret.txt", "SECRET");
  test_support::write_file(dir / "app" / "index.html", "<html>");
  fs::create_directories(dir / "app" / "assets");
  const bridge::http::DirectoryBridgeAssetProvider provider(dir / "app");
  const auto index = provider.get("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, "<html>");
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_FALSE(provider.get("../secret.txt"));
  EXPECT_FALSE(provider.get((dir / "secret.txt").string()));
  EXPECT_FALSE(provider.get("assets"));  // a directory
  EXPECT_FALSE(provider.get("missing.js"));
  // A NUL would cut the name short and read index.html for "index.html\0.png".
  EXPECT_FALSE(provider.get(std::string_view("index.html\0.png", 15)));
}

// The fixture fills the bridge's asset directory and puts secret.txt in scratch, outside that
// directory, for the traversal cases. The index page holds the same title slot in head and in
// body, so tests can tell which one is rewritten.
struct StaticRoutes : testing::Test {
  StaticRoutes() {
    app = bridge.asset_dir();
    test_support::write_file(bridge.scratch() / "secret.txt", "SECRET");
    test_support::write_file(app / "index.html",
                             "<!doctype html><head><title>Marl</title></head><body><title>Marl</title></body>");
    test_support::write_file(app / "assets" / "app.js", "console.log(1);");
    // An upper-case twin of app.js, used to show the route does not match extensions
    // case-insensitively.
    test_support::write_file(app / "assets" / "APP.JS", "upper");
    test_support::write_file(app / "assets" / "font.woff2", "font");
    test_support::write_file(app / "assets" / "nested" / "x.css", "body{}");
    test_support::write_file(app / "vite.svg", "<svg/>");
    test_support::write_file(app / "tauri.svg", "<svg>t</svg>");
    test_support::write_file(app / "marl-icon.png", "PNG");
  }

  // Writes a small document under scratch/docs and registers it, returning the token that follows
  // "/d/" in a document link.
  std::string register_named(const std::string& name) {
    const fs::path file = bridge.scratch() / "docs" / name;
    test_support::write_file(file, "text");
    return bridge.register_file(file);
  }

  TestBridge bridge;
  fs::path app;
};

// Files under /assets get a year-long immutable cache. own_header_names drops content-length, date
// and connection, so the list checks both the set and the order of the server's own headers.
TEST_F(StaticRoutes, AppFilesAreCachedForAYear) {
  const Reply reply = bridge.request("GET", "/assets/app.js");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "console.log(1);");
  EXPECT_THAT(reply.own_header_names(),
              ElementsAre("content-type", "cache-control", "referrer-policy", "x-content-type-options"));
  EXPECT_EQ(reply.header("content-type"), "text/javascript");
  EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable");

  EXPECT_EQ(bridge.request("GET", "/assets/nested/x.css").header("content-type"), "text/css");
  EXPECT_EQ(bridge.request("GET", "/assets/APP.JS").header("content-type"), "application/octet-stream");
  EXPECT_EQ(bridge.request("GET", "/assets/font.woff2").header("content-type"), "font/woff2");

  // HEAD sends the same headers and a content-length of 15, the length of "console.log(1);", but
  // no body.
  const Reply head = bridge.request("HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "15");
  EXPECT_EQ(head.header("cache-control"), "public, max-age=31536000, immutable");
}

// Encoded and plain traversal, empty and dot segments, directories, a missing file and an encoded
// NUL must all give the same reply: 404, no body, no content type. The replies do not reveal which
// of these cases was hit.
TEST_F(StaticRoutes, TraversalAttemptsAreBare404s) {
  for (const char* target :
       {"/assets/%2e%2e/index.html", "/assets/%2E%2E/%2E%2E/secret.txt", "/assets/..%2F..%2Fsecret.txt",
        "/assets/../../secret.txt", "/assets//etc/passwd", "/assets/%2Fetc%2Fpasswd", "/assets/nested/./x.css",
        "/assets/nested/../app.js", "/assets/nested/", "/assets/nested", "/assets/a%5C..%5C..%5Csecret.txt",
        "/assets/missing.js", "/assets/app.js%00.png"}) {
    SCOPED_TRACE(target);
    const Reply reply = bridge.request("GET", target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.header("content-type"));
  }
}

// The three fixed root files revalidate on each use instead of taking the year-long cache, and
// they carry no policy header.
TEST_F(StaticRoutes, FixedFilesRevalidateAndMayBeMissing) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {{"/vite.svg", "image/svg+xml"}, {"/tauri.svg", "image/svg+xml"}, {"/marl-icon.png", "image/png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = bridge.request("GET", c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), c.type);
    EXPECT_EQ(reply.header("cache-control"), "no-cache, must-revalidate");
    EXPECT_FALSE(reply.header("content-security-policy"));
  }
  // With one fixed file gone, its route gives a bare 404, while the document page still answers
  // 200.
  fs::remove(app / "vite.svg");
  const Reply missing = bridge.request("GET", "/vite.svg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(bridge.request("GET", "/d/" + register_named("a.md")).status, 200);
}

// The file name holds all five HTML-special characters, and each must come out escaped in both the
// title and og:title. Only the first "<title>Marl</title>" is replaced; the copy in the body stays
// as written. An Accept of application/json still gets the HTML page for a known token.
TEST_F(StaticRoutes, DocumentPageFillsOnlyTheFirstTitleSlotEscaped) {
  const std::string token = register_named(R"(a&b <c> "d" 'e'.md)");
  const Reply reply = bridge.request("GET", "/d/" + token, "", {{"accept", "application/json"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.own_header_names(), ElementsAre("content-type", "cache-control", "referrer-policy",
                                                    "x-content-type-options", "content-security-policy"));
  EXPECT_EQ(reply.header("content-type"), "text/html");
  EXPECT_EQ(reply.header("cache-control"), "no-cache, must-revalidate");
  EXPECT_EQ(reply.header("content-security-policy"), kPolicy);
  // Pins the policy at 142 characters, so any edit to the expected string shows up here as well.
  EXPECT_EQ(kPolicy.size(), 142u);
  const std::string title = "a&amp;b &lt;c&gt; &quot;d&quot; &#39;e&#39;.md";
  EXPECT_EQ(reply.body, "<!doctype html><head><title>Marl — " + title +
                            "</title><meta property=\"og:title\" content=\"Marl — " + title +
                            "\" /><meta property=\"og:site_name\" content=\"Marl\" /></head><body><title>Marl</title>"
                            "</body>");
}

// The slot must match exactly. A lower-case title or a trailing space is not replaced. A page
// starting with a 0xff byte, which is never valid UTF-8, goes out unchanged even though it holds
// the exact slot.
TEST_F(StaticRoutes, PagesWithoutTheExactSlotAreSentUnchanged) {
  const std::string token = register_named("plan.md");
  for (const std::string& page : {std::string("<title>marl</title>"), std::string("<title>Marl </title>"),
                                  std::string("\xff<title>Marl</title>")}) {
    test_support::write_file(app / "index.html", page);
    const Reply reply = bridge.request("GET", "/d/" + token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, page);
  }
  // Without index.html, a known token gets a 500 with a JSON asset-missing error rather than a
  // 404.
  fs::remove(app / "index.html");
  const Reply missing = bridge.request("GET", "/d/" + token);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"asset-missing","message":"browser document app is unavailable"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");
}

// For an unknown token, HTML comes only when the Accept header names text/html as a media type,
// matched case-sensitively. "TEXT/HTML", text/html followed by non-ASCII bytes, JSON or no Accept
// at all get the JSON error instead.
TEST_F(StaticRoutes, UnknownLinkAnswersHtmlOnlyToBrowsers) {
  struct Case {
    std::optional<std::string> accept;
    bool html;
  } cases[] = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"text/html", true},
      {"application/json", false},
      {std::nullopt, false},
      {"TEXT/HTML", false},
      {"text/html\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("<none>"));
    http_test::Headers headers;
    if (c.accept) headers.emplace_back("accept", *c.accept);
    const Reply reply = bridge.request("GET", "/d/AAAAAAAAAAAAAAAA", "", headers);
    EXPECT_EQ(reply.status, 404);
    // The HTML reply has no cache-control header, declares utf-8, carries the same policy and
    // holds no script. Its size must stay between 1000 and 1400 bytes.
    if (c.html) {
      EXPECT_THAT(reply.own_header_names(), ElementsAre("content-type", "referrer-policy", "x-content-type-options",
                                                        "content-security-policy"));
      EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(reply.header("content-security-policy"), kPolicy);
      EXPECT_THAT(reply.body, HasSubstr("<title>Marl — link unavailable</title>"));
      EXPECT_THAT(reply.body, HasSubstr("This Marl link isn't available"));
      EXPECT_THAT(reply.body, HasSubstr("share the file again"));
      EXPECT_THAT(reply.body, testing::Not(HasSubstr("<script")));
      EXPECT_GT(reply.body.size(), 1000u);
      EXPECT_LT(reply.body.size(), 1400u);
    } else {
      EXPECT_EQ(reply.body, R"({"error":"unknown-token","message":"document token is unknown or expired"})");
    }
  }
}

}  // namespace
