// The state every request handler of the bridge receives, the JSON records of
// the HTTP interface, and the one mapping from a registry error to an answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/http/assets.h"
#include "bridge/http/response.h"
#include "bridge/registry/registry.h"
#include "bridge/runtime/runtime.h"
#include "json/record.h"

namespace bridge::http {

// The state of one group of listeners that share a port. Never changed after
// construction; copies share the registry's map and the asset provider.
struct BridgeHttpState {
  registry::DocumentRegistry registry;
  std::string registration_secret;
  std::string proxy_secret;
  // "http://127.0.0.1:<port>", also for the ::1 listener.
  std::string base_url;
  std::shared_ptr<const BridgeAssetProvider> assets;
  runtime::BridgeRuntimeMetadata owner;
  std::uint16_t port = 0;

  // Only the port of `local_address` is used.
  static BridgeHttpState create(registry::DocumentRegistry registry, std::string registration_secret,
                                std::string proxy_secret, const boost::asio::ip::tcp::endpoint& local_address,
                                std::shared_ptr<const BridgeAssetProvider> assets, runtime::BridgeRuntimeMetadata owner);

  // A copy serving another port: same registry, secrets, provider and owner.
  BridgeHttpState on_port(std::uint16_t new_port) const;
};

std::string loopback_base_url(std::uint16_t port);

// The answer of a read or a save, and the `current` of a refused save.
struct DocumentResponse {
  std::string display_name;
  std::string display_path;
  registry::DocumentKind kind = registry::DocumentKind::Markdown;
  registry::FileStatus file_status = registry::FileStatus::Ready;
  json::Utf8Text content;  // checked when the file was read
  std::string hash;
  json::u128 mtime = 0;

  static DocumentResponse from_snapshot(registry::DocumentSnapshot snapshot);
};

// 200 with the DocumentResponse of a snapshot: the content is moved into the
// record and written into the body once, without being checked again.
Response document_response(registry::DocumentSnapshot snapshot);

// A JSON answer made of `record`, a record written around a document's
// content, with the content sent from `content` where it belongs. None: the
// record could not be written around it, answered as a failed read.
Response response_around_content(beast_http::status status, std::optional<json::TextAround> record,
                                 std::unique_ptr<BodySource> content);

// The body of a stale write.
struct ConflictResponse {
  std::string error;
  std::string message;
  DocumentResponse current;
};

// The stale-write conflict whose `current` is the document as it is now.
ConflictResponse stale_write_conflict(DocumentResponse current);

// The answer of a registration and of the two link routes.
struct RegisterResponse {
  std::string url;
  std::string token;
  registry::DocumentKind kind = registry::DocumentKind::Markdown;
  std::string display_name;
  std::string display_path;
  json::u128 created_at_unix_ms = 0;
};

RegisterResponse register_response(std::string_view base_url, registry::RegisteredDocument document);

// The general mapping of a registry error to a status and JSON body. The
// error's detail (an I/O error, a path) is dropped, never sent.
Response registry_error_response(registry::RegistryError error);

// 404 "unknown-token": the JSON answer to a token that no document has.
Response unknown_token_response();

}  // namespace bridge::http

template <>
struct json::RecordTraits<bridge::http::DocumentResponse> {
  using R = bridge::http::DocumentResponse;
  static constexpr std::string_view name = "DocumentResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("displayName", &R::display_name), json::required("displayPath", &R::display_path),
      json::required("kind", &R::kind), json::required("fileStatus", &R::file_status),
      json::required("content", &R::content), json::required("hash", &R::hash), json::required("mtime", &R::mtime));
};

template <>
struct json::RecordTraits<bridge::http::ConflictResponse> {
  using R = bridge::http::ConflictResponse;
  static constexpr std::string_view name = "ConflictResponse";
  static constexpr auto fields = std::make_tuple(json::required("error", &R::error),
                                                 json::required("message", &R::message),
                                                 json::required("current", &R::current));
};

template <>
struct json::RecordTraits<bridge::http::RegisterResponse> {
  using R = bridge::http::RegisterResponse;
  static constexpr std::string_view name = "RegisterResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("url", &R::url), json::required("token", &R::token), json::required("kind", &R::kind),
      json::required("displayName", &R::display_name), json::required("displayPath", &R::display_path),
      json::required("createdAtUnixMs", &R::created_at_unix_ms));
};
