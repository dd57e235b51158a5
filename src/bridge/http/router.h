// The route table of the bridge and the matching of a request to a route.
//
// Patterns are matched against the path exactly as it arrived (a trailing
// slash makes another path); `{name}` takes one non-empty segment and
// `{*name}` the whole non-empty rest. Every GET route also answers HEAD.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/http/request.h"
#include "bridge/http/response.h"
#include "bridge/http/state.h"

namespace bridge::http {

using Handler = boost::asio::awaitable<Response> (*)(RequestContext);

// Whether the handler reads the body, as JSON (bind_request checks the
// content type and the announced length, the transport the size of the body
// as it arrives), or leaves it alone (the transport drops it unread).
enum class BodyUse { Ignored, Json };

struct Route {
  std::string_view pattern;
  beast_http::verb method;
  BodyUse body;
  Handler handler;
};

struct RouteMatch {
  const Route* route = nullptr;
  // Parameter names and raw (still percent-encoded) values, pattern order.
  std::vector<std::string_view> names;
  std::vector<std::string_view> raw_values;
};
struct NoRoute {};
struct WrongMethod {
  std::string allow;  // e.g. "GET,HEAD,PUT"
};
using Dispatch = std::variant<RouteMatch, NoRoute, WrongMethod>;

// The table of one state: every request served through a router gets that
// state. Immutable, so one router is shared by all connections of a listener.
class Router {
 public:
  Router(BridgeHttpState state, std::vector<Route> routes);

  // HEAD is matched against the GET routes.
  Dispatch match(beast_http::verb method, std::string_view raw_path) const;
  const BridgeHttpState& state() const { return state_; }

 private:
  BridgeHttpState state_;
  std::vector<Route> routes_;
};

// A request head bound to the route that serves it: the route, its path
// parameters percent-decoded (valid UTF-8), and the query as it arrived.
struct BoundRoute {
  const Route* route = nullptr;
  std::vector<std::string> params;
  std::optional<std::string> query;
};

// An answer given without a handler: the request names no route, or its
// head already rules the route out. `close_after`: the connection ends after
// it and its body, if any, is left unread.
struct HeadAnswer {
  Response response;
  bool close_after = false;
};

using Binding = std::variant<BoundRoute, HeadAnswer>;

// Decides from a request head alone where the request goes: a route, or an
// answer. No I/O; `content_length` is the length the head announced.
Binding bind_request(const Router& router, const beast_http::request_header<>& head,
                     std::optional<std::uint64_t> content_length);

// The bridge's fourteen routes, in their order of registration.
const std::vector<Route>& route_table();

// The bridge's router for one state.
Router router(BridgeHttpState state);

}  // namespace bridge::http
