/*
 * Turns a request head into either a bound route or an answer sent at once. bind_request first
 * refuses unreadable transfer codings and targets, then asks Router::match, which walks the route
 * table in order and reports a match, a path known under other methods (405 with Allow) or no
 * route (404). Only a matched route has its raw path parameters percent-decoded and checked as
 * UTF-8, and only a JSON route has its content type and announced length checked.
 */
#include "bridge/http/router.h"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/pct_string_view.hpp>
#include <utility>

#include "bridge/http/handlers.h"
#include "common/no_destructor.h"
#include "common/text.h"

namespace bridge::http {

namespace {

using beast_http::verb;

// Matches one pattern against the raw path; fills `match` on success.
bool match_pattern(std::string_view pattern, std::string_view path, RouteMatch& match) {
  // Views into the pattern and the path; the values stay percent-encoded until bind_request
  // decodes them.
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  while (true) {
    // Both consumed together means a match; leftover path does not, so "/health/" misses
    // "/health".
    if (pattern.empty()) {
      if (!path.empty()) return false;
      break;
    }
    // Every round starts at a slash on both sides.
    if (path.empty() || pattern.front() != '/' || path.front() != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const std::size_t pattern_end = pattern.find('/');
    const std::string_view component = pattern.substr(0, pattern_end);
    if (component.starts_with("{*")) {
      // The rest of the path, slashes included, but never nothing.
      if (path.empty()) return false;
      // "{*asset_path}" yields the name "asset_path"; for "/assets/a/b.css" the value is
      // "a/b.css".
      names.push_back(component.substr(2, component.size() - 3));
      values.push_back(path);
      break;
    }
    const std::size_t path_end = path.find('/');
    const std::string_view segment = path.substr(0, path_end);
    if (component.starts_with("{")) {
      // "/d/" has an empty segment, so it does not match "/d/{doc_token}".
      if (segment.empty()) return false;
      names.push_back(component.substr(1, component.size() - 2));
      values.push_back(segment);
    } else if (component != segment) {
      return false;
    }
    // When no slash remains, substr took the whole rest, so both views become empty and the next
    // round ends the loop.
    pattern.remove_prefix(component.size());
    path.remove_prefix(segment.size());
  }
  match.names = std::move(names);
  match.raw_values = std::move(values);
  return true;
}

// Builds the Allow value without repeats; a GET route also allows HEAD. For "/api/docs/x" the GET
// and PUT routes give "GET,HEAD,PUT".
void add_allowed(std::string& allow, verb method) {
  auto add = [&](std::string_view name) {
    if (allow.find(name) != std::string::npos) return;
    if (!allow.empty()) allow.push_back(',');
    allow.append(name);
  };
  add(beast_http::to_string(method));
  if (method == verb::get) add("HEAD");
}

}  // namespace

Router::Router(BridgeHttpState state, std::vector<Route> routes)
    : state_(std::move(state)), routes_(std::move(routes)) {}

Dispatch Router::match(verb method, std::string_view raw_path) const {
  // A HEAD request is served by the GET route of the same path.
  const verb wanted = method == verb::head ? verb::get : method;
  std::string allow;
  bool path_known = false;
  for (const Route& route : routes_) {
    RouteMatch match;
    if (!match_pattern(route.pattern, raw_path, match)) continue;
    // The first route whose pattern and method both match wins, in table order.
    if (route.method == wanted) {
      match.route = &route;
      return match;
    }
    // The path exists under another method, so the answer becomes 405 rather than 404.
    path_known = true;
    add_allowed(allow, route.method);
  }
  if (path_known) return WrongMethod{std::move(allow)};
  return NoRoute{};
}

const std::vector<Route>& route_table() {
  // Never destroyed: the server threads route requests while the process exits.
  static const common::NoDestructor<std::vector<Route>> table(std::vector<Route>{
      {"/health", verb::get, BodyUse::Ignored, &health},
      {"/api/register", verb::post, BodyUse::Json, &register_document},
      {"/d/{doc_token}", verb::get, BodyUse::Ignored, &browser_document},
      {"/assets/{*asset_path}", verb::get, BodyUse::Ignored, &static_asset},
      {"/vite.svg", verb::get, BodyUse::Ignored, &vite_svg},
      {"/tauri.svg", verb::get, BodyUse::Ignored, &tauri_svg},
      {"/marl-icon.png", verb::get, BodyUse::Ignored, &marl_icon},
      {"/api/docs/{doc_token}", verb::get, BodyUse::Ignored, &read_document},
      {"/api/docs/{doc_token}", verb::put, BodyUse::Json, &write_document},
      {"/api/docs/{doc_token}/status", verb::get, BodyUse::Ignored, &document_status},
      {"/api/docs/{doc_token}/wikilink", verb::post, BodyUse::Json, &resolve_wikilink},
      {"/api/docs/{doc_token}/relative-link", verb::post, BodyUse::Json, &resolve_relative_link},
      {"/api/docs/{doc_token}/asset", verb::get, BodyUse::Ignored, &document_asset},
      {"/api/docs/{doc_token}/open-in-app", verb::post, BodyUse::Ignored, &open_in_app},
  });
  return *table;
}

// Each router gets its own copy of the table.
Router router(BridgeHttpState state) { return Router(std::move(state), route_table()); }

namespace {

// The one transfer coding the server reads is "chunked", alone. Any other
// coding, or chunked behind another one, would leave the body's length to
// guesswork, so such a request is refused rather than misread.
bool transfer_coding_acceptable(const beast_http::fields& headers) {
  // A second transfer-encoding field is refused, as is any single value other than exactly
  // "chunked", so "gzip, chunked" and "chunked, chunked" both fail.
  bool seen = false;
  for (auto it = headers.find(beast_http::field::transfer_encoding);
       it != headers.end() && it->name() == beast_http::field::transfer_encoding; ++it) {
    if (seen) return false;
    seen = true;
    const beast_http::token_list codings{it->value()};
    auto coding = codings.begin();
    if (coding == codings.end() || !boost::beast::iequals(*coding, "chunked") || ++coding != codings.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

Binding bind_request(const Router& router, const beast_http::request_header<>& head,
                     std::optional<std::uint64_t> content_length) {
  using Status = beast_http::status;
  // The connection is closed after this answer, because a body of unknown length leaves no way to
  // find where the next request begins.
  if (!transfer_coding_acceptable(head)) return HeadAnswer{empty_response(Status::bad_request), true};
  std::optional<RequestTarget> target = parse_request_target(head.target());
  if (!target) return HeadAnswer{empty_response(Status::bad_request)};

  Dispatch dispatch = router.match(head.method(), target->path);
  // 404 and 405 are decided before any parameter is decoded.
  if (std::holds_alternative<NoRoute>(dispatch)) return HeadAnswer{empty_response(Status::not_found)};
  if (auto* wrong = std::get_if<WrongMethod>(&dispatch)) {
    HeadAnswer answer{empty_response(Status::method_not_allowed)};
    answer.response.set("allow", wrong->allow);
    return answer;
  }
  const RouteMatch& match = std::get<RouteMatch>(dispatch);
  BoundRoute bound{match.route, {}, std::move(target->query)};
  for (std::size_t i = 0; i < match.raw_values.size(); ++i) {
    // A malformed escape such as "%zz" fails this parse, and the raw text is then used as it
    // stands.
    auto encoded = boost::urls::make_pct_string_view(match.raw_values[i]);
    std::string decoded = encoded ? encoded->decode() : std::string(match.raw_values[i]);
    // "%FF" decodes to a byte that is not valid UTF-8, so the answer is 400 naming the parameter.
    if (!common::is_valid_utf8(decoded)) {
      return HeadAnswer{plain_text_response(Status::bad_request,
                                            "Invalid URL: Invalid UTF-8 in `" + std::string(match.names[i]) + "`")};
    }
    bound.params.push_back(std::move(decoded));
  }
  // The content type is checked first, so a wrong type gets 415 even when the announced length is
  // also too long.
  if (match.route->body == BodyUse::Json) {
    if (!is_json_content_type(head)) {
      return HeadAnswer{plain_text_response(Status::unsupported_media_type,
                                            "Expected request with `Content-Type: application/json`")};
    }
    // An announced length above the limit is refused before any body is read, and the connection
    // closes so the unread body is never taken for the next request.
    if (content_length && *content_length > kBodyLimit) {
      return HeadAnswer{body_too_large_response(), true};
    }
  }
  return bound;
}

}  // namespace bridge::http
