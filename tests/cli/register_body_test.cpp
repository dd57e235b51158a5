#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cli/url.h"

namespace {

namespace fs = std::filesystem;

// The body the bridge reads: compact, keys in byte order, the asset root only
// when given, strings escaped only where JSON requires it.
TEST(RegisterBody, ExactBytes) {
  struct Case {
    const char* name;
    fs::path path;
    std::optional<fs::path> asset_root;
    std::string secret;
    std::string body;
  } cases[] = {
      {"plain", "/tmp/a.md", std::nullopt, "s3", R"({"path":"/tmp/a.md","registrationSecret":"s3"})"},
      {"asset_root_first", "/n/a.md", fs::path("/n/img"), "s",
       R"({"assetRoot":"/n/img","path":"/n/a.md","registrationSecret":"s"})"},
      {"escapes", "/t/q\"b\\\t.md", std::nullopt, "x", R"({"path":"/t/q\"b\\\t.md","registrationSecret":"x"})"},
      {"non_ascii_as_is", "/t/caf\u00e9 \u2014.md", std::nullopt, "x",
       "{\"path\":\"/t/caf\u00e9 \u2014.md\",\"registrationSecret\":\"x\"}"},
      {"invalid_utf8_replaced", "/t/\xff.md", std::nullopt, "x",
       "{\"path\":\"/t/\xef\xbf\xbd.md\",\"registrationSecret\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marl_bridge::register_body(c.path, c.asset_root, c.secret), c.body);
  }
}

}  // namespace
