// The route handlers of the bridge and the records of their requests and
// answers. Each handler takes its inputs from the RequestContext, whose
// checks are done: bind_request has decoded the path parameters (valid
// UTF-8) and, for JSON routes, checked the content type and the length the
// head announced; the transport has read the body within its limit as it
// arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/http/request.h"
#include "bridge/http/response.h"
#include "bridge/http/state.h"
#include "bridge/registry/registry.h"
#include "json/record.h"

namespace bridge::http {

using HandlerResult = boost::asio::awaitable<Response>;

// ---- health and registration ----------------------------------------------

struct HealthResponse {
  std::string status = "ok";
  std::uint32_t version = 1;
  std::uint16_t port = 0;
  std::uint32_t process_id = 0;
  runtime::BridgeRuntimeMetadata owner;
};

struct RegisterRequest {
  std::string registration_secret;
  std::string path;
  std::optional<std::string> asset_root;
  bool operator==(const RegisterRequest&) const = default;
};

HandlerResult health(RequestContext request);
HandlerResult register_document(RequestContext request);

// How long a registration's answer waits for the store to hold it, so that
// a link handed out survives a bridge stopped right after. The store's lock
// or disk may hold the write up for longer (it is made later, and the link
// works meanwhile): the answer does not wait for that.
inline constexpr std::chrono::milliseconds kStoreWaitForAnswer{1000};

// Waits for the registration's store write, at most kStoreWaitForAnswer,
// without holding the thread.
boost::asio::awaitable<void> until_stored(const registry::DocumentRegistry& registry, std::uint64_t ticket);

// ---- document content ------------------------------------------------------

struct WriteRequest {
  std::string content;
  std::string expected_hash;
  json::u128 expected_mtime = 0;
  bool operator==(const WriteRequest&) const = default;
};

HandlerResult read_document(RequestContext request);
HandlerResult write_document(RequestContext request);
HandlerResult document_status(RequestContext request);

// ---- links ----------------------------------------------------------------

struct LinkRequest {
  std::string target;
  bool operator==(const LinkRequest&) const = default;
};
using WikilinkRequest = LinkRequest;
using RelativeLinkRequest = LinkRequest;

HandlerResult resolve_wikilink(RequestContext request);
HandlerResult resolve_relative_link(RequestContext request);

// The base of a link answered to this request: the alias host (with the
// listener's port, or without a port for the local proxy that proves itself
// with the proxy secret) when the request was addressed to it, else the
// state's loopback base URL. Never ends in "/".
std::string public_base_url_for_request(const BridgeHttpState& state, const beast_http::fields& headers);

Response relative_link_error_response(registry::RegistryError error);

// ---- images -----------------------------------------------------------------

HandlerResult document_asset(RequestContext request);
Response asset_error_response(registry::RegistryError error);

// ---- browser app page and static files -------------------------------------

HandlerResult browser_document(RequestContext request);
HandlerResult static_asset(RequestContext request);
HandlerResult vite_svg(RequestContext request);
HandlerResult tauri_svg(RequestContext request);
HandlerResult marl_icon(RequestContext request);

// The app page with `title` (escaped for HTML) in its first title slot.
Response serve_document_index(const BridgeHttpState& state, std::string_view title);
Response link_unavailable_html_response();

// ---- open in the desktop app -----------------------------------------------

struct OpenInAppResponse {
  bool opened = true;
};

HandlerResult open_in_app(RequestContext request);

}  // namespace bridge::http

template <>
struct json::RecordTraits<bridge::http::HealthResponse> {
  using R = bridge::http::HealthResponse;
  static constexpr std::string_view name = "HealthResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("status", &R::status), json::required("version", &R::version), json::required("port", &R::port),
      json::required("processId", &R::process_id), json::required("owner", &R::owner));
};

template <>
struct json::RecordTraits<bridge::http::RegisterRequest> {
  using R = bridge::http::RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr auto fields = std::make_tuple(json::required("registrationSecret", &R::registration_secret),
                                                 json::required("path", &R::path),
                                                 json::defaulted("assetRoot", &R::asset_root));
};

template <>
struct json::RecordTraits<bridge::http::WriteRequest> {
  using R = bridge::http::WriteRequest;
  static constexpr std::string_view name = "WriteRequest";
  static constexpr auto fields = std::make_tuple(json::required("content", &R::content),
                                                 json::required("expectedHash", &R::expected_hash),
                                                 json::required("expectedMtime", &R::expected_mtime));
};

template <>
struct json::RecordTraits<bridge::http::LinkRequest> {
  using R = bridge::http::LinkRequest;
  static constexpr std::string_view name = "LinkRequest";
  static constexpr auto fields = std::make_tuple(json::required("target", &R::target));
};

template <>
struct json::RecordTraits<bridge::http::OpenInAppResponse> {
  using R = bridge::http::OpenInAppResponse;
  static constexpr std::string_view name = "OpenInAppResponse";
  static constexpr auto fields = std::make_tuple(json::required("opened", &R::opened));
};
