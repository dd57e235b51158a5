// Plain paths skip the URL grammar; what they read as must be what the
// grammar reads, for every kind of target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/http/request.h"

namespace {

TEST(RequestTarget, PlainPathsReadAsTheGrammarReadsThem) {
  const std::vector<std::string> targets{
      "/",          "/health",        "/api/docs/AbC-_9xyz01234567",  "/api/docs/t/status", "//x",
      "/a/../b/./", "/d/x?y=1",       "/a%20b",                      "/a%zz",              "/a[1]",
      "/\xc3\xbc",  "/a b",           "/a#b",                        "/a:b@c!$&'()*+,;=~", "http://h/x?q",
      "*",          "",               "x/y",                         "/\x7f",              "/a\\b",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const auto fast = bridge::http::parse_request_target(target);
    const auto grammar = bridge::http::parse_request_target_by_grammar(target);
    ASSERT_EQ(fast.has_value(), grammar.has_value());
    if (!fast) continue;
    EXPECT_EQ(fast->path, grammar->path);
    EXPECT_EQ(fast->query, grammar->query);
  }
}

}  // namespace
