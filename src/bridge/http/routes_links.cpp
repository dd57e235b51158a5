// Following wikilinks and relative links to other documents.
#include <optional>

#include "bridge/http/handlers.h"
#include "bridge/secrets/secrets.h"
#include "common/constants.h"
#include "common/text.h"

namespace bridge::http {

using registry::RegistryErrorCase;
using Status = beast_http::status;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The host is lowercased for comparison; the port comes from parse_port, and only when port text
// follows the host.
struct HostAndPort {
  std::string host;
  std::optional<std::uint16_t> port;
};

// Splits a Host value; none when it names no host at all.
std::optional<HostAndPort> split_host(std::string_view value) {
  std::string_view host;
  std::optional<std::string_view> port_text;
  // A bracketed host ends at the first `]`: `[::1]:8080` gives host `::1` and port text `8080`;
  // anything after `]` that does not start with `:` is ignored, and a missing `]` or an empty host
  // such as `[]` means no host.
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (rest.starts_with(':')) port_text = rest.substr(1);
  } else {
    // Otherwise the last colon splits off a port only when everything after it is a digit:
    // `name:8080` splits, `a:b` stays one host, and `host:` gives host `host` with empty port
    // text.
    const std::size_t colon = value.rfind(':');
    bool digits_after = colon != std::string_view::npos;
    if (digits_after) {
      for (char c : value.substr(colon + 1)) digits_after = digits_after && is_ascii_digit(c);
    }
    if (digits_after) {
      host = value.substr(0, colon);
      port_text = value.substr(colon + 1);
    } else {
      host = value;
    }
  }
  if (host.empty()) return std::nullopt;
  HostAndPort out;
  out.host.assign(host);
  common::ascii_lowercase(out.host);
  if (port_text) out.port = common::parse_port(*port_text);
  return out;
}

bool carries_proxy_secret(const BridgeHttpState& state, const beast_http::fields& headers) {
  // With no proxy secret configured no header can match, so an empty header value never passes.
  if (state.proxy_secret.empty()) return false;
  const auto presented = visible_header(headers, "x-marl-proxy-secret");
  return presented && constant_time_equal(*presented, state.proxy_secret);
}

}  // namespace

// Picks the base URL for the links in an answer from the request's Host header; a missing or blank
// header, or one that names no host, falls back to state.base_url.
std::string public_base_url_for_request(const BridgeHttpState& state, const beast_http::fields& headers) {
  const auto raw = visible_header(headers, "host");
  if (!raw) return state.base_url;
  const std::string_view value = common::trim_spaces_and_tabs(*raw);
  if (value.empty()) return state.base_url;
  const auto parsed = split_host(value);
  // Any host but the alias host (127.0.0.1, localhost, [::1], ...) gets the
  // loopback base URL.
  if (!parsed || parsed->host != common::kAliasHost) return state.base_url;

  const std::string alias = "http://" + std::string(common::kAliasHost);
  // The bare alias host is what the local proxy on port 80 forwards; only a
  // request proving it came through that proxy gets links without a port.
  if ((!parsed->port || *parsed->port == 80) && carries_proxy_secret(state, headers)) return alias;
  // The alias host with the bridge's own port (`:8080` when state.port is 8080) gets the alias
  // with that port; the alias on any other port, or on port 80 without the proxy secret, falls
  // back.
  if (parsed->port && *parsed->port == state.port) return alias + ":" + std::to_string(state.port);
  return state.base_url;
}

// An unknown token and a missing target keep their own answers; every other failure of a relative
// link is a 403 link refusal.
Response relative_link_error_response(registry::RegistryError error) {
  switch (error.error_case) {
    case RegistryErrorCase::UnknownToken:
      return unknown_token_response();
    case RegistryErrorCase::LinkTargetMissing:
      return error_response(Status::not_found, "linked-file-not-found", "linked Markdown file is unavailable");
    default:
      return error_response(Status::forbidden, "link-denied", "relative Markdown link is not allowed");
  }
}

HandlerResult resolve_wikilink(RequestContext request) {
  auto body = parse_json_body<WikilinkRequest>(request.body);
  if (!body) co_return std::move(body.error());
  auto registered = request.state.registry.register_wikilink_target(request.params.at(0), body->target);
  if (!registered) co_return registry_error_response(std::move(registered.error()));
  // The answer waits for the store or its time limit; the link's base follows this request's Host.
  co_await until_stored(request.state.registry, registered->store_ticket);
  const std::string base = public_base_url_for_request(request.state, request.head);
  co_return json_response(Status::ok, register_response(base, std::move(*registered)));
}

HandlerResult resolve_relative_link(RequestContext request) {
  auto body = parse_json_body<RelativeLinkRequest>(request.body);
  if (!body) co_return std::move(body.error());
  auto registered = request.state.registry.register_relative_markdown_target(request.params.at(0), body->target);
  if (!registered) co_return relative_link_error_response(std::move(registered.error()));
  co_await until_stored(request.state.registry, registered->store_ticket);
  const std::string base = public_base_url_for_request(request.state, request.head);
  co_return json_response(Status::ok, register_response(base, std::move(*registered)));
}

}  // namespace bridge::http
