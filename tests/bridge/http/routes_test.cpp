// Health, registration and the document content routes, over a real
// loopback connection; the state and the registry-error mapping directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <regex>
#include <thread>

#include "bridge/registry/read_sizes.h"
#include "bridge/http/body_sources.h"
#include "bridge/http/document_answers.h"
#include "bridge/http/handlers.h"
#include "bridge/http/state.h"
#include "bridge/http/test_harness.h"
#include "bridge/secrets/secrets.h"
#include "common/text.h"
#include "json/record.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::RegistryError;
using bridge::registry::RegistryErrorCase;
using http_test::Reply;
using http_test::TestBridge;
using testing::HasSubstr;
using testing::StartsWith;

// kSecret is the registration secret the test bridge accepts; the wrong-secret test builds its
// near misses from it.
const std::string kSecret(http_test::kRegistrationSecret);

// The JSON is built by plain concatenation without escaping, so the secret and path must hold no
// quotes or backslashes. `extra` is spliced before the closing brace and must begin with a comma.
std::string register_body(std::string_view secret, const std::string& path, const std::string& extra = "") {
  return R"({"registrationSecret":")" + std::string(secret) + R"(","path":")" + path + "\"" + extra + "}";
}

// The owner object every health answer ends with; its key order is part of the expected bytes.
std::string owner_json() { return R"({"ownerKind":"backgroundHelper","ownerLabel":"Marl background bridge","buildVersion":"0.2.0"})"; }

// ---- /health -----------------------------------------------------------------------

TEST(HttpHealth, AnswersFiveKeysWithoutProofWhenNoNonce) {
  // The body is compared byte for byte, with the bridge's port and the test's own process id,
  // since the bridge runs inside the test process.
  TestBridge bridge;
  const Reply reply = bridge.request("GET", "/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok","version":1,"port":)" + std::to_string(bridge.port()) +
                            R"(,"processId":)" + std::to_string(::getpid()) + R"(,"owner":)" + owner_json() + "}");
  // With no nonce, no proof key is added and only these three own headers are sent.
  EXPECT_THAT(reply.own_header_names(),
              testing::ElementsAre("content-type", "referrer-policy", "x-content-type-options"));
}

TEST(HttpHealth, ProofIsTheHmacOfTheDecodedNonce) {
  TestBridge bridge;
  const std::string secret(http_test::kProxySecret);
  struct Case {
    const char* query;
    std::string nonce;
  } cases[] = {
      {"?nonce=", ""},
      {"?nonce", ""},
      {"?nonce=abc&other=1&other=2", "abc"},
      {"?nonce=a+b%20c%2B", "a b c+"},
      {"?x=1&nonce=%FF", "\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
      {"?nonce={a|b}[c]^`", "{a|b}[c]^`"},  // sent unescaped by browsers
  };
  // For each row, the last key must be a proof equal to owner_proof(proxy secret, decoded nonce).
  // The rows show the decoding: "+" becomes a space, %2B becomes "+", a bare "nonce" gives an
  // empty nonce, and other repeated keys are ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = bridge.request("GET", std::string("/health") + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, testing::EndsWith(R"(,"proof":")" + bridge::owner_proof(secret, c.nonce) + "\"}"));
  }
  // A repeated nonce is refused even when both values are equal.
  const Reply twice = bridge.request("GET", "/health?nonce=a&nonce=a");
  EXPECT_EQ(twice.status, 400);
  EXPECT_THAT(twice.body, StartsWith("Failed to deserialize query string"));
}

// ---- /api/register -------------------------------------------------------------------

TEST(HttpRegister, WrongSecretIsRefusedBeforeThePathIsLookedAt) {
  // Each near-miss secret (empty, one character short, one extra, all zeros, wrong) is tried with
  // both an absolute and a relative path. All get the same 403 body, so the answer reveals nothing
  // about the path, and the registry stays empty.
  TestBridge bridge;
  const fs::path note = bridge.scratch() / "note.md";
  test_support::write_file(note, "# hi\n");
  for (const std::string& secret : {std::string("wrong"), std::string(""), kSecret.substr(0, 63),
                                    kSecret + "1", std::string(64, '0')}) {
    for (const std::string& path : {note.string(), std::string("relative.md")}) {
      const Reply reply = bridge.post_json("/api/register", register_body(secret, path));
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body,
                R"({"error":"invalid-registration-secret","message":"registration secret is missing or invalid"})");
      EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
    }
  }
  EXPECT_EQ(bridge.registry().size(), 0u);
}

TEST(HttpRegister, RightSecretRegistersAndAnswersTheDirectLink) {
  TestBridge bridge;
  const fs::path note = bridge.scratch() / "notes" / "plan.md";
  test_support::write_file(note, "# plan\n");
  // A null assetRoot and an unknown extra key are both accepted.
  const Reply reply = bridge.post_json("/api/register", register_body(kSecret, note.string(), R"(,"assetRoot":null,"extra":[1])"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The token is derived from the token secret and the canonical path, so the test can predict it
  // exactly; the URL and the token field must both carry it.
  const std::string token = bridge::derive_document_token(http_test::kTokenSecret, fs::canonical(note).string());
  const std::regex shape(R"(\{"url":"http://127\.0\.0\.1:)" + std::to_string(bridge.port()) + "/d/" + token +
                         R"(","token":")" + token +
                         R"(","kind":"markdown","displayName":"plan\.md","displayPath":"[^"]+","createdAtUnixMs":[0-9]+\})");
  EXPECT_TRUE(std::regex_match(reply.body, shape)) << reply.body;
  EXPECT_EQ(token.size(), 16u);
}

// A relative path, a non-Markdown file, a missing file and an asset root that is a file all end in
// the same 400 invalid-path body.
TEST(HttpRegister, RegistryRefusalsAreInvalidPath) {
  TestBridge bridge;
  const fs::path text = bridge.scratch() / "a.txt";
  test_support::write_file(text, "x");
  const fs::path note = bridge.scratch() / "b.md";
  test_support::write_file(note, "x");
  for (const std::string& body : {register_body(kSecret, "relative.md"), register_body(kSecret, text.string()),
                                  register_body(kSecret, (bridge.scratch() / "missing.md").string()),
                                  register_body(kSecret, note.string(), R"(,"assetRoot":")" + text.string() + "\"")}) {
    SCOPED_TRACE(body);
    const Reply reply = bridge.post_json("/api/register", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"invalid-path","message":"path cannot be registered"})");
  }
}

// A NUL byte ends the text for the JSON parser alone; what follows it is
// still part of the body.
TEST(HttpRegister, BodyWithJunkAfterANulByteIsRefused) {
  TestBridge bridge;
  const fs::path note = bridge.scratch() / "note.md";
  test_support::write_file(note, "# hi\n");
  const std::string body = register_body(kSecret, note.string());
  const Reply reply = bridge.post_json("/api/register", body + std::string("\0junk", 5));
  EXPECT_EQ(reply.status, 400);
  // The JSON parser stops at the NUL, which is 1-based column body.size() + 1. For example, a body
  // of 80 bytes is followed by the NUL at column 81.
  EXPECT_EQ(reply.body, "Failed to parse the request body as JSON: trailing characters at line 1 column " +
                            std::to_string(body.size() + 1));
  EXPECT_EQ(bridge.registry().size(), 0u);
}

TEST(HttpRegister, ListenerOnIpv6LoopbackStillLinksTo127001) {
  http_test::BridgeOptions options;
  options.address = "::1";
  std::unique_ptr<TestBridge> bridge;
  try {
    bridge = std::make_unique<TestBridge>(options);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const fs::path note = bridge->scratch() / "n.md";
  test_support::write_file(note, "x");
  const std::string body = register_body(kSecret, note.string());
  http_test::RawConnection raw(bridge->port(), "::1");
  raw.send("POST /api/register HTTP/1.1\r\nhost: [::1]:" + std::to_string(bridge->port()) +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto reply = raw.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->body, HasSubstr("\"url\":\"http://127.0.0.1:" + std::to_string(bridge->port()) + "/d/"));
}

// ---- the state -----------------------------------------------------------------------

TEST(HttpState, BaseUrlIsAlwaysIpv4LoopbackAndOnPortSharesTheRegistry) {
  bridge::registry::DocumentRegistry registry{std::string(http_test::kTokenSecret)};
  const auto state = bridge::http::BridgeHttpState::create(
      registry, "r", "p", boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 9899), nullptr,
      bridge::runtime::background_helper_metadata());
  // base_url is built from the port alone, so the ::1 endpoint still gives 127.0.0.1.
  EXPECT_EQ(state.base_url, "http://127.0.0.1:9899");
  EXPECT_EQ(state.port, 9899);

  // on_port changes only the port and base URL and keeps both secrets. A document registered
  // through the original state is then found through the moved one, so the two share one registry.
  const auto moved = state.on_port(9898);
  EXPECT_EQ(moved.base_url, "http://127.0.0.1:9898");
  EXPECT_EQ(moved.port, 9898);
  EXPECT_EQ(moved.registration_secret, "r");
  EXPECT_EQ(moved.proxy_secret, "p");

  test_support::TempDir dir;
  test_support::write_file(dir / "a.md", "x");
  auto registered = state.registry.register_markdown_path_with_asset_root(dir / "a.md", std::nullopt);
  ASSERT_TRUE(registered);
  EXPECT_TRUE(moved.registry.get(registered->token));
}

// This general table differs from the link and image tables: LinkTargetMissing and AssetMissing
// are 403 here, FileGone is 410, and Io reads as read-failed with 500. The body always holds
// exactly the error and message keys.
TEST(HttpState, RegistryErrorMapping) {
  struct Case {
    RegistryErrorCase error_case;
    int status;
    const char* error;
    const char* message;
  } cases[] = {
      {RegistryErrorCase::NotAbsolute, 400, "invalid-path", "path cannot be registered"},
      {RegistryErrorCase::UnsupportedKind, 400, "invalid-path", "path cannot be registered"},
      {RegistryErrorCase::WrongFileType, 400, "invalid-path", "path cannot be registered"},
      {RegistryErrorCase::Symlink, 400, "invalid-path", "path cannot be registered"},
      {RegistryErrorCase::NotAFile, 400, "invalid-path", "path cannot be registered"},
      {RegistryErrorCase::PathUnavailable, 400, "invalid-path", "path cannot be registered"},
      {RegistryErrorCase::UnknownToken, 404, "unknown-token", "document token is unknown or expired"},
      {RegistryErrorCase::FileGone, 410, "file-deleted", "registered file is no longer available"},
      {RegistryErrorCase::ReadFailed, 500, "read-failed", "registered file could not be read"},
      {RegistryErrorCase::WriteFailed, 500, "write-failed", "registered file could not be written"},
      {RegistryErrorCase::Io, 500, "read-failed", "registered file could not be read"},
      {RegistryErrorCase::LinkDenied, 403, "link-denied", "relative Markdown link is not allowed"},
      {RegistryErrorCase::LinkTargetMissing, 403, "link-denied", "relative Markdown link is not allowed"},
      {RegistryErrorCase::AssetDenied, 403, "asset-denied", "image request is not allowed"},
      {RegistryErrorCase::UnsupportedAsset, 403, "asset-denied", "image request is not allowed"},
      {RegistryErrorCase::AssetMissing, 403, "asset-denied", "image request is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bridge::registry::error_case_name(c.error_case)));
    // The I/O detail must never reach the body.
    const auto response = bridge::http::registry_error_response(
        RegistryError::with_io(c.error_case, common::IoError::custom(common::IoErrorKind::Other, "secret detail")));
    EXPECT_EQ(response.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(response.body(), std::string(R"({"error":")") + c.error + R"(","message":")" + c.message + "\"}");
    EXPECT_EQ(response["content-type"], "application/json");
  }

  // The snapshot is built as mtime, display name, display path, content, hash and kind. The body
  // orders them as displayName, displayPath, kind, fileStatus "ready", escaped content, hash and
  // mtime, so 1700000000123 lands last.
  bridge::registry::DocumentSnapshot current{1700000000123, "a.md", "~/a.md", "new \"text\"", std::string(64, 'f'),
                                             bridge::registry::DocumentKind::Markdown};
  const auto stale = bridge::http::registry_error_response(RegistryError::stale(current));
  EXPECT_EQ(stale.result_int(), 409u);
  EXPECT_EQ(stale.body(), R"({"error":"stale-write","message":"registered file changed before this write","current":)"
                          R"({"displayName":"a.md","displayPath":"~/a.md","kind":"markdown","fileStatus":"ready",)"
                          R"("content":"new \"text\"","hash":")" +
                              std::string(64, 'f') + R"(","mtime":1700000000123}})");
}

// ---- the document routes ----------------------------------------------------------------

struct DocumentRoutes : testing::Test {
  // The registry store lives in store_dir, so the last test can compare its bytes; the
  // registration here already writes the store before any test body runs.
  DocumentRoutes() {
    options.store_path = store_dir.path() / "document_registry.json";
    bridge = std::make_unique<TestBridge>(options);
    note = bridge->scratch() / "doc.md";
    test_support::write_file(note, "# Title\n");
    token = bridge->register_file(note);
  }

  // On a parse failure the failure is recorded and an empty value is returned, so the test carries
  // on instead of stopping.
  json::Value read_json(const Reply& reply) {
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : json::Value{};
  }

  // mtime is spliced in as raw text, which lets callers pass a fractional value such as "1.5" to
  // test refusals.
  std::string write_body(const std::string& content, const std::string& hash, const std::string& mtime) {
    return R"({"content":)" + json::quote(content) + R"(,"expectedHash":")" + hash + R"(","expectedMtime":)" + mtime +
           "}";
  }

  test_support::TempDir store_dir;
  http_test::BridgeOptions options;
  std::unique_ptr<TestBridge> bridge;
  fs::path note;
  std::string token;
};

TEST_F(DocumentRoutes, ReadAnswersTheFileWithMtimeAsNumber) {
  const Reply reply = bridge->request("GET", "/api/docs/" + token);
  ASSERT_EQ(reply.status, 200);
  const json::Value body = read_json(reply);
  // Seven keys are expected in this fixed order; the hash is the hex form of the SHA-256 of the
  // content.
  ASSERT_EQ(body.members.size(), 7u);
  const char* keys[] = {"displayName", "displayPath", "kind", "fileStatus", "content", "hash", "mtime"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(body.members[i].first, keys[i]);
  EXPECT_EQ(body.find("fileStatus")->text, "ready");
  EXPECT_EQ(body.find("content")->text, "# Title\n");
  EXPECT_EQ(body.find("hash")->text, bridge::hex_encode([] {
              auto d = bridge::sha256("# Title\n");
              return std::string(d.begin(), d.end());
            }()));
  EXPECT_EQ(body.find("mtime")->kind, json::Kind::Number);
}

// The record of a read as the whole-read path writes it.
std::string whole_read_record(TestBridge& bridge, const std::string& token) {
  // The record comes from the registry's whole read, turned into a DocumentResponse and written
  // compact; every streamed answer must equal these bytes.
  auto snapshot = bridge.registry().read_document(token);
  EXPECT_TRUE(snapshot);
  if (!snapshot) return {};
  return json::to_compact(bridge::http::DocumentResponse::from_snapshot(std::move(*snapshot)));
}

// Text with escapes and, across every boundary of the pieces a large
// document is read and sent in, a character of two, three or four bytes
// split at each of its places; `size` bytes in all.
std::string content_across_pieces(std::size_t size) {
  // For each k, a character of two, three or four bytes, taken in turn, starts 1 + (k/3) %
  // (length-1) bytes before k pieces, so over the rounds the boundary falls after each of its
  // inner bytes. For example, k=2 starts the three-byte character at 2*kPiece-1, while k=5 starts
  // it at 5*kPiece-2. The start is capped at size-8 so the character still fits, and the loop
  // stops within 64 bytes of size.
  const std::string plain = "Say \"hi\" \\ to\tthe \x01 note.\n";
  const std::string split[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string content;
  for (std::size_t k = 1; content.size() + 64 < size; ++k) {
    const std::string& character = split[k % 3];
    const std::size_t start = std::min(k * bridge::registry::read_sizes::kPiece - 1 - (k / 3) % (character.size() - 1), size - 8);
    while (content.size() + plain.size() <= start) content += plain;
    content.append(start - content.size(), 'x');
    content += character;
  }
  // The remainder up to exactly `size` bytes is padded with 'y'.
  content.append(size - content.size(), 'y');
  return content;
}

// Small and large documents are answered alike, byte for byte as the record
// writes them, whether the content is written into the body, escaped into
// it while it is sent, or read again from the file a piece at a time; HEAD
// announces the same length.
TEST_F(DocumentRoutes, DocumentsOfAnySizeAnswerTheRecordByteForByte) {
  std::vector<std::string> contents;
  // The hand-written documents mix quotes, backslashes, tabs, a control byte, CRLF and two-byte
  // characters over 3, 5,000 and 40,000 lines; the generated ones sit around kStreamedFile and
  // nine pieces.
  for (const std::size_t lines : {std::size_t{3}, std::size_t{5'000}, std::size_t{40'000}}) {
    std::string content;
    for (std::size_t i = 0; i < lines; ++i) {
      content += i % 3 == 0 ? "Say \"hi\" \\ to\tthe \xc3\xa9t\xc3\xa9\n" : "A plain line of a note.\x01\r\n";
    }
    contents.push_back(std::move(content));
  }
  const std::size_t piece = bridge::registry::read_sizes::kPiece;
  const std::size_t threshold = bridge::registry::read_sizes::kStreamedFile;
  for (const std::size_t size : {threshold - 1, threshold, threshold + 1, 9 * piece - 1, 9 * piece, 9 * piece + 1,
                                 20 * piece + 3}) {
    contents.push_back(content_across_pieces(size));
  }
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(common::is_valid_utf8(content));
    test_support::write_file(note, content);
    const std::string expected = whole_read_record(*bridge, token);

    const Reply get = bridge->request("GET", "/api/docs/" + token);
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body.size(), expected.size());
    // EXPECT_TRUE on == keeps a mismatch from printing the whole document.
    EXPECT_TRUE(get.body == expected);
    EXPECT_EQ(get.header("content-length"), std::to_string(expected.size()));

    const Reply head = bridge->request("HEAD", "/api/docs/" + token);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(expected.size()));
  }
}

// A large document that changes while its answer is sent is cut short: the
// client sees a failed answer, never one whose content and hash disagree.
// A file that was still is checked by its stamp, a fresh one by the hash of
// the bytes sent.
TEST_F(DocumentRoutes, ADocumentThatChangesWhileItIsSentIsCutShort) {
  // pwrite overwrites 11 bytes in place, 100 bytes before the end, so the file keeps its size;
  // cut_in_half truncates it instead.
  const auto rewrite_near_the_end = [](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other = "other bytes";
    EXPECT_EQ(::pwrite(fd, other.data(), other.size(), static_cast<off_t>(fs::file_size(path) - 100)),
              static_cast<ssize_t>(other.size()));
    ::close(fd);
  };
  const auto cut_in_half = [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); };
  struct Case {
    const char* name;
    bool still;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {{"rewritten, still file", true, rewrite_near_the_end},
                                   {"rewritten, fresh file", false, rewrite_near_the_end},
                                   {"shortened, fresh file", false, cut_in_half}};
  // The content is ASCII near its end, where it is rewritten.
  const std::string content = content_across_pieces(8 * 1024 * 1024 - 256) + std::string(256, 'z');
  const auto path_of = [&](std::size_t i) { return bridge->scratch() / ("large-" + std::to_string(i) + ".md"); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Still files are written before the sleep and fresh ones after it, so only the fresh ones
    // have a change time within the last second.
    if (cases[i].still) test_support::write_file(path_of(i), content);
  }
  // A file is still once its change time lies a second in the past.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path path = path_of(i);
    if (!cases[i].still) test_support::write_file(path, content);
    const std::string doc_token = bridge->register_file(path);
    const std::string expected = whole_read_record(*bridge, doc_token);
    // The first read of a still file remembers what a second needs to go
    // without a first pass.
    EXPECT_TRUE(bridge->request("GET", "/api/docs/" + doc_token).body == expected);
    EXPECT_TRUE(bridge->request("GET", "/api/docs/" + doc_token).body == expected);

    http_test::RawConnection reader(bridge->port(), "127.0.0.1", 16 * 1024);
    reader.send("GET /api/docs/" + doc_token + " HTTP/1.1\r\nhost: a\r\n\r\n");
    // The head goes out once the first pass is done; the rest of the file
    // is read again only as the reader takes it.
    ASSERT_TRUE(reader.readable_within(std::chrono::seconds(5)));
    // The file changes only after the head has arrived, while the body is still being read from
    // the file.
    cases[i].change(path);
    EXPECT_FALSE(reader.read_reply());
  }
}

// The write body is well formed, so its fake hash "h" and mtime 1 are never weighed, and all three
// routes answer the same 404 body.
TEST_F(DocumentRoutes, UnknownTokenOnAllThreeRoutes) {
  const std::string expected = R"({"error":"unknown-token","message":"document token is unknown or expired"})";
  const Reply read = bridge->request("GET", "/api/docs/nope");
  const Reply status = bridge->request("GET", "/api/docs/nope/status");
  const Reply write = bridge->request("PUT", "/api/docs/nope", write_body("x", "h", "1"),
                                      {{"content-type", "application/json"}});
  for (const Reply* reply : {&read, &status, &write}) {
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, expected);
  }
}

// A deleted file is 410 for a read, but its status poll is still 200, reporting "deleted" with a
// null hash and mtime.
TEST_F(DocumentRoutes, DeletedFileIsGoneForReadAndDeletedForStatus) {
  fs::remove(note);
  const Reply read = bridge->request("GET", "/api/docs/" + token);
  EXPECT_EQ(read.status, 410);
  EXPECT_EQ(read.body, R"({"error":"file-deleted","message":"registered file is no longer available"})");
  const Reply status = bridge->request("GET", "/api/docs/" + token + "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.body, HasSubstr(R"("kind":"markdown","fileStatus":"deleted","hash":null,"mtime":null})"));
}

TEST_F(DocumentRoutes, WriteThenStaleWriteKeepsTheFirstWrite) {
  const json::Value before = read_json(bridge->request("GET", "/api/docs/" + token));
  const std::string hash = before.find("hash")->text;
  const std::string mtime = before.find("mtime")->text;

  // The hash and mtime come from the first read; a charset parameter on the JSON content type is
  // accepted.
  const Reply first = bridge->request("PUT", "/api/docs/" + token, write_body("second version", hash, mtime),
                                      {{"content-type", "application/json; charset=utf-8"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value written = read_json(first);
  EXPECT_EQ(written.find("content")->text, "second version");
  EXPECT_NE(written.find("hash")->text, hash);
  EXPECT_EQ(test_support::read_file(note), "second version");

  // This reuses the hash and mtime from before the first write, so it is stale: 409, with exactly
  // three keys in order and the current content, while the file keeps "second version".
  const Reply stale = bridge->request("PUT", "/api/docs/" + token, write_body("third", hash, mtime),
                                      {{"content-type", "application/json"}});
  EXPECT_EQ(stale.status, 409);
  const json::Value conflict = read_json(stale);
  ASSERT_EQ(conflict.members.size(), 3u);
  EXPECT_EQ(conflict.members[0].first, "error");
  EXPECT_EQ(conflict.members[1].first, "message");
  EXPECT_EQ(conflict.members[2].first, "current");
  EXPECT_EQ(conflict.find("error")->text, "stale-write");
  EXPECT_EQ(conflict.find("current")->find("fileStatus")->text, "ready");
  EXPECT_EQ(conflict.find("current")->find("content")->text, "second version");
  EXPECT_EQ(test_support::read_file(note), "second version");
}

TEST_F(DocumentRoutes, WriteBodyForms) {
  const json::Value before = read_json(bridge->request("GET", "/api/docs/" + token));
  const std::string hash = before.find("hash")->text;
  const std::string mtime = before.find("mtime")->text;

  // The body is judged before the token: a bad body with an unknown token is
  // the body's rejection.
  const Reply no_type = bridge->request("PUT", "/api/docs/unknown", write_body("x", hash, mtime));
  EXPECT_EQ(no_type.status, 415);
  const Reply missing = bridge->request("PUT", "/api/docs/" + token, R"({"content":"x","expectedHash":"h"})",
                                        {{"content-type", "application/json"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_THAT(missing.body, HasSubstr("missing field `expectedMtime`"));
  const Reply fraction = bridge->request("PUT", "/api/docs/" + token, write_body("x", hash, mtime + ".5"),
                                         {{"content-type", "application/json"}});
  EXPECT_EQ(fraction.status, 422);

  // An array is read positionally as content, hash and mtime.
  const Reply as_array = bridge->request("PUT", "/api/docs/" + token,
                                         R"(["from an array",")" + hash + "\"," + mtime + "]",
                                         {{"content-type", "application/json"}});
  ASSERT_EQ(as_array.status, 200) << as_array.body;
  const json::Value after = read_json(as_array);
  // The hash and mtime come from the array write's answer, because that write changed the file;
  // unknown keys are ignored.
  const Reply extra = bridge->request(
      "PUT", "/api/docs/" + token,
      R"({"unknown":{"a":[1]},"content":"with extra keys","expectedHash":")" + after.find("hash")->text +
          R"(","expectedMtime":)" + after.find("mtime")->text + "}",
      {{"content-type", "application/json"}});
  EXPECT_EQ(extra.status, 200) << extra.body;
  EXPECT_EQ(test_support::read_file(note), "with extra keys");
}

TEST_F(DocumentRoutes, ReadsWritesAndPollsNeverTouchTheStore) {
  const fs::path store = *options.store_path;
  const std::string stored = test_support::read_file(store);
  // A non-empty store shows that the fixture's registration was persisted before the comparison.
  ASSERT_FALSE(stored.empty());
  const json::Value before = read_json(bridge->request("GET", "/api/docs/" + token));
  bridge->request("GET", "/api/docs/" + token + "/status");
  bridge->request("PUT", "/api/docs/" + token,
                  write_body("changed", before.find("hash")->text, before.find("mtime")->text),
                  {{"content-type", "application/json"}});
  // The store must hold the same bytes after a read, a poll and a write, so none of them rewrites
  // it.
  EXPECT_EQ(test_support::read_file(store), stored);
}

}  // namespace
