// The pieces of a request that decide where it goes, on bytes of any kind:
// the target's path and query, route matching and path parameters, the
// binding of a whole request head to a route or an answer, query decoding,
// the content-type test, the Host header's choice of base URL, and the
// asset-path test.
//
// An input is lines, as a request carries them:
//   method
//   request target (path and query)
//   content-type value
//   host value
//   x-marl-proxy-secret value
//   asset path (the rest of the input, newlines included)
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/pct_string_view.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/http/assets.h"
#include "bridge/http/handlers.h"
#include "bridge/http/request.h"
#include "bridge/http/router.h"
#include "bridge/http/state.h"
#include "bridge/runtime/runtime.h"
#include "common/constants.h"
#include "common/text.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using beast_http::verb;

constexpr std::string_view kProxySecret = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::uint16_t kPort = 9898;

// The state is built once: the router and the base-URL choice only read it.
struct Fixture {
  fuzz::ScratchDir scratch;
  std::shared_ptr<const bridge::http::DirectoryBridgeAssetProvider> assets;
  bridge::http::Router router;

  Fixture()
      : assets(std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(scratch.path() / "app")),
        router(bridge::http::router(bridge::http::BridgeHttpState::create(
            bridge::registry::DocumentRegistry(std::string(64, '3')), std::string(64, '1'), std::string(kProxySecret),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), kPort), assets,
            bridge::runtime::background_helper_metadata()))) {
    scratch.write("app/index.html", "<!doctype html><title>Marl</title>");
    scratch.write("app/assets/app.js", "export {};");
    scratch.write("secret.md", "# outside the app");
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A path the asset test lets through names a file inside the app's root.
void check_asset_path(std::string_view asset_path) {
  const auto& root = fixture().assets->root();
  const bool safe = bridge::http::is_safe_asset_path(asset_path);
  if (safe) {
    fuzz::check(!asset_path.starts_with('/'), "a safe asset path is relative");
    const fs::path joined = (root / fs::path(std::string(asset_path))).lexically_normal();
    const auto [end, ignored] = std::mismatch(root.begin(), root.end(), joined.begin(), joined.end());
    fuzz::check(end == root.end(), "a safe asset path stays inside the root");
    fuzz::check(joined != root, "a safe asset path names something below the root");
  }
  fuzz::check(!bridge::http::asset_content_type(asset_path).empty(), "every asset has a content type");
  if (fixture().assets->get(asset_path)) {
    fuzz::check(safe, "only a safe asset path is read");
    fuzz::check(asset_path.find('\0') == std::string_view::npos, "a path with a NUL byte is never read");
  }
}

void check_route(verb method, std::string_view path) {
  const bridge::http::Dispatch dispatch = fixture().router.match(method, path);
  if (const auto* wrong = std::get_if<bridge::http::WrongMethod>(&dispatch)) {
    fuzz::check(!wrong->allow.empty(), "a path known for other methods names them");
    return;
  }
  const auto* match = std::get_if<bridge::http::RouteMatch>(&dispatch);
  if (match == nullptr) return;
  fuzz::check(match->route != nullptr, "a match names its route");
  fuzz::check(match->route->method == (method == verb::head ? verb::get : method), "a route matches its method");
  fuzz::check(match->names.size() == match->raw_values.size(), "every parameter has a name and a value");
  for (std::size_t i = 0; i < match->raw_values.size(); ++i) {
    const std::string_view raw = match->raw_values[i];
    fuzz::check(!raw.empty() && within(raw, path), "a parameter is a non-empty part of the path");
    const bool rest = match->route->pattern.find("{*") != std::string_view::npos && i + 1 == match->raw_values.size();
    if (!rest) fuzz::check(raw.find('/') == std::string_view::npos, "a one-segment parameter has no slash");
    // The server decodes each parameter before the handler sees it.
    auto encoded = boost::urls::make_pct_string_view(raw);
    const std::string decoded = encoded ? encoded->decode() : std::string(raw);
    if (match->route->handler == &bridge::http::static_asset && common::is_valid_utf8(decoded)) {
      check_asset_path(decoded);
    }
  }
}

// The server's own binding of a head: a route it can serve, or an answer.
void check_binding(verb method, std::string_view target, std::string_view content_type) {
  if (method == verb::unknown) return;
  beast_http::request_header<> head;
  head.method(method);
  head.target(target);
  if (!content_type.empty()) head.set("content-type", content_type);
  const bridge::http::Binding binding = bridge::http::bind_request(fixture().router, head, std::nullopt);
  if (const auto* bound = std::get_if<bridge::http::BoundRoute>(&binding)) {
    fuzz::check(bound->route != nullptr, "a bound request names its route");
    for (const auto& param : bound->params) fuzz::check(common::is_valid_utf8(param), "parameters are valid UTF-8");
    if (bound->route->body == bridge::http::BodyUse::Json) {
      fuzz::check(bridge::http::is_json_content_type(head), "a JSON body is bound only with its content type");
    }
    return;
  }
  const auto& answer = std::get<bridge::http::HeadAnswer>(binding);
  const unsigned status = answer.response.result_int();
  fuzz::check(status == 400 || status == 404 || status == 405 || status == 415, "a head is refused as it should be");
  if (status == 405) fuzz::check(answer.response.find("allow") != answer.response.end(), "405 names the methods");
}

void check_query(std::string_view query) {
  const bridge::http::FormPairs pairs = bridge::http::decode_form(query);
  std::size_t paths = 0;
  for (const auto& [key, value] : pairs) {
    fuzz::check(common::is_valid_utf8(key) && common::is_valid_utf8(value), "decoded query pairs are valid UTF-8");
    if (key == "path") ++paths;
  }
  const auto single = bridge::http::single_query_value(pairs, "path");
  fuzz::check(single.has_value() == (paths <= 1), "only a repeated key is refused");
  if (single) fuzz::check(single->has_value() == (paths == 1), "a key given once is found");
}

void check_headers(std::string_view content_type, std::string_view host, std::string_view proxy_secret) {
  beast_http::fields headers;
  if (!content_type.empty()) headers.set("content-type", content_type);
  if (!host.empty()) headers.set("host", host);
  if (!proxy_secret.empty()) headers.set("x-marl-proxy-secret", proxy_secret);

  if (bridge::http::is_json_content_type(headers)) {
    // The value as the server holds it: white space around it is dropped.
    std::string lowered(headers[beast_http::field::content_type]);
    common::ascii_lowercase(lowered);
    fuzz::check(lowered.starts_with("application/") && lowered.find("json") != std::string::npos,
                "a JSON content type is an application type naming json");
  }

  const auto& state = fixture().router.state();
  const std::string base = bridge::http::public_base_url_for_request(state, headers);
  const std::string alias = "http://" + std::string(common::kAliasHost);
  fuzz::check(base == state.base_url || base == alias || base == alias + ":" + std::to_string(kPort),
              "the base URL is the loopback one or the alias host's");
  // Links without a port go only to requests that came through the proxy,
  // whose secret is compared as the server holds the header: the white space
  // around a value is not part of it (the HTTP library drops it).
  if (base == alias) {
    fuzz::check(headers["x-marl-proxy-secret"] == kProxySecret, "a portless alias link needs the proxy secret");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const verb method = beast_http::string_to_verb(next_line(rest));
  const std::string_view target = next_line(rest);
  const std::string_view content_type = next_line(rest);
  const std::string_view host = next_line(rest);
  const std::string_view proxy_secret = next_line(rest);
  const std::string_view asset_path = rest;

  // The target as the server reads it, raw bytes of browsers included. The
  // shortcut for plain paths gives what the URL grammar gives.
  const auto parsed = bridge::http::parse_request_target(target);
  const auto by_grammar = bridge::http::parse_request_target_by_grammar(target);
  fuzz::check(parsed.has_value() == by_grammar.has_value() &&
                  (!parsed || (parsed->path == by_grammar->path && parsed->query == by_grammar->query)),
              "a plain path reads as the grammar reads it");
  if (parsed) {
    fuzz::check(parsed->path.starts_with('/') || !target.starts_with('/'), "an origin-form path stays one");
    check_route(method, parsed->path);
    if (parsed->query) check_query(*parsed->query);
  }
  // The router and the query decoder also stay sound on raw text.
  const std::size_t question = target.find('?');
  check_route(method, target.substr(0, question));
  if (question != std::string_view::npos) check_query(target.substr(question + 1));

  check_binding(method, target, content_type);
  check_headers(content_type, host, proxy_secret);
  check_asset_path(asset_path);
  return 0;
}
