// What a route handler receives, and the extractors that turn the raw request
// into typed inputs or into the bridge's rejection answers (the query's
// 400, the JSON body's 400 or 422).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/http/byte_budget.h"
#include "bridge/http/resources.h"
#include "bridge/http/response.h"
#include "bridge/http/sizes.h"
#include "json/record.h"

namespace bridge::http {

struct BridgeHttpState;

struct RequestContext {
  const BridgeHttpState& state;
  const beast_http::request_header<>& head;
  const ServerResources& resources;
  // The route's path parameters, percent-decoded and valid UTF-8, in the
  // order they appear in the route's pattern.
  std::vector<std::string> params;
  // The query text as it arrived (still percent-encoded), or none when the
  // target had no "?".
  std::optional<std::string> query;
  // The whole body, for routes that read one; empty for the others.
  std::string body;
  // The body's bytes in the budget, given back when the handler is done (or
  // sooner, by a handler that no longer needs the body).
  ByteBudget::Reservation body_reservation;
};

// The path and query of a request target: origin form, or the absolute form
// that proxies may send. The path is still percent-encoded; "/" when empty.
struct RequestTarget {
  std::string path;
  std::optional<std::string> query;  // still percent-encoded
};

// None when the target is not a URL. Characters that browsers send raw
// although URLs do not allow them ("?path=shot[1].png") are taken as the
// characters they are.
std::optional<RequestTarget> parse_request_target(std::string_view raw_target);
// The same by the URL grammar alone, without the shortcut that plain paths
// take; the two always agree.
std::optional<RequestTarget> parse_request_target_by_grammar(std::string_view raw_target);

// A content-type naming JSON: application/json, or an application subtype
// with the +json suffix, parameters allowed, letter case ignored.
bool is_json_content_type(const beast_http::fields& headers);

// The first header of that name, when its value is tabs and visible ASCII
// only; none when there is no such header or it holds any other byte.
std::optional<std::string_view> visible_header(const beast_http::fields& headers, std::string_view name);

// The pairs of an urlencoded form ("+" is a space), decoded, with invalid
// UTF-8 replaced by U+FFFD. Empty components ("a=1&&b=2") are skipped.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs decode_form(std::optional<std::string_view> query);

// The one value of `key` in the pairs: none when it is absent, the query
// rejection when it is given twice.
std::expected<std::optional<std::string>, Response> single_query_value(const FormPairs& pairs, std::string_view key);

// The query rejection (400, "Failed to deserialize query string: ...").
Response query_rejection(std::string_view detail);

// Reads a JSON body into a record: a syntax fault or a text cut short is 400,
// a well-formed body of the wrong shape 422.
Response json_rejection(const json::Error& error);

template <class T>
std::expected<T, Response> parse_json_body(std::string_view body) {
  auto parsed = json::from_text<T>(body);
  if (!parsed) return std::unexpected(json_rejection(parsed.error()));
  return std::move(*parsed);
}

}  // namespace bridge::http
