/*
 * Builds the state that a group of listeners shares and turns registry results into the HTTP
 * interface's JSON answers. `document_response` chooses by content size whether a snapshot's text
 * goes into the body whole or is streamed. When it is streamed, `response_around_content` splits
 * the record's JSON around the empty content field and puts an escaping source between the two
 * halves. Registrations become `RegisterResponse` records whose URL is built from the state's
 * `base_url`. Every registry error is turned into a status and a JSON body by
 * `registry_error_response` alone.
 */
#include "bridge/http/state.h"

#include <utility>

#include "bridge/http/body_sources.h"
#include "bridge/registry/read_sizes.h"

namespace bridge::http {

using registry::RegistryErrorCase;
using Status = beast_http::status;

std::string loopback_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

BridgeHttpState BridgeHttpState::create(registry::DocumentRegistry registry, std::string registration_secret,
                                        std::string proxy_secret, const boost::asio::ip::tcp::endpoint& local_address,
                                        std::shared_ptr<const BridgeAssetProvider> assets,
                                        runtime::BridgeRuntimeMetadata owner) {
  const std::uint16_t port = local_address.port();
  return BridgeHttpState{std::move(registry), std::move(registration_secret), std::move(proxy_secret),
                         loopback_base_url(port), std::move(assets),  std::move(owner),
                         port};
}

BridgeHttpState BridgeHttpState::on_port(std::uint16_t new_port) const {
  // Only `port` and `base_url` change, and both are set from the new port, so the two never
  // disagree in the copy.
  BridgeHttpState copy = *this;
  copy.port = new_port;
  copy.base_url = loopback_base_url(new_port);
  return copy;
}

// `file_status` is always Ready, whatever the snapshot holds, and the content is wrapped as
// checked UTF-8 without being checked again.
DocumentResponse DocumentResponse::from_snapshot(registry::DocumentSnapshot snapshot) {
  return DocumentResponse{std::move(snapshot.display_name),
                          std::move(snapshot.display_path),
                          snapshot.kind,
                          registry::FileStatus::Ready,
                          json::Utf8Text{std::move(snapshot.content)},
                          std::move(snapshot.hash),
                          snapshot.mtime};
}

Response document_response(registry::DocumentSnapshot snapshot) {
  // A small document is written into the body as it is. A large one is
  // left out of it and escaped into the answer as it is sent, where the
  // record's (then empty) content stands.
  if (snapshot.content.size() < registry::read_sizes::kInsertedContent) {
    return json_response(Status::ok, DocumentResponse::from_snapshot(std::move(snapshot)));
  }
  std::string content = std::move(snapshot.content);
  // A moved-from string's contents are not guaranteed, so it is cleared to make sure the record's
  // content field is written empty.
  snapshot.content.clear();
  // Measured while the text is still here. The source must later give exactly this many bytes, or
  // `send_source` aborts the connection.
  const std::uint64_t length = json::escaped_length(content);
  const DocumentResponse record = DocumentResponse::from_snapshot(std::move(snapshot));
  return response_around_content(Status::ok, json::to_compact_around(record, record.content),
                                 std::make_unique<EscapedSource>(std::move(content), length));
}

Response response_around_content(beast_http::status status, std::optional<json::TextAround> record,
                                 std::unique_ptr<BodySource> content) {
  // A record that could not be split around its content is answered as a failed read, with 500
  // "read-failed".
  if (!record) return registry_error_response(registry::RegistryError::of(RegistryErrorCase::ReadFailed));
  // The body goes out in order: the JSON before the content, the source's escaped bytes, then the
  // JSON after it.
  Response response = json_text_response(status, std::move(record->before));
  response.pieces.emplace_back(std::move(content));
  response.pieces.emplace_back(std::move(record->after));
  return response;
}

RegisterResponse register_response(std::string_view base_url, registry::RegisteredDocument document) {
  std::string url = std::string(base_url) + "/d/" + document.token;
  return RegisterResponse{std::move(url),
                          std::move(document.token),
                          document.kind,
                          std::move(document.display_name),
                          std::move(document.display_path),
                          document.created_at_unix_ms};
}

ConflictResponse stale_write_conflict(DocumentResponse current) {
  return ConflictResponse{"stale-write", "registered file changed before this write", std::move(current)};
}

Response unknown_token_response() {
  return error_response(Status::not_found, "unknown-token", "document token is unknown or expired");
}

Response registry_error_response(registry::RegistryError error) {
  // Several registry cases share one public code, so a client cannot tell apart, for example, a
  // symlink from a wrong file type.
  switch (error.error_case) {
    case RegistryErrorCase::NotAbsolute:
    case RegistryErrorCase::UnsupportedKind:
    case RegistryErrorCase::WrongFileType:
    case RegistryErrorCase::Symlink:
    case RegistryErrorCase::NotAFile:
    case RegistryErrorCase::PathUnavailable:
      return error_response(Status::bad_request, "invalid-path", "path cannot be registered");
    case RegistryErrorCase::UnknownToken:
      return unknown_token_response();
    case RegistryErrorCase::FileGone:
      return error_response(Status::gone, "file-deleted", "registered file is no longer available");
    case RegistryErrorCase::WriteFailed:
      return error_response(Status::internal_server_error, "write-failed", "registered file could not be written");
    case RegistryErrorCase::StaleWrite: {
      if (!error.current) break;  // a stale write always carries the file; treat a bare one as a read failure
      return json_response(Status::conflict,
                           stale_write_conflict(DocumentResponse::from_snapshot(std::move(*error.current))));
    }
    case RegistryErrorCase::LinkDenied:
    case RegistryErrorCase::LinkTargetMissing:
      return error_response(Status::forbidden, "link-denied", "relative Markdown link is not allowed");
    case RegistryErrorCase::AssetDenied:
    case RegistryErrorCase::UnsupportedAsset:
    case RegistryErrorCase::AssetMissing:
      return error_response(Status::forbidden, "asset-denied", "image request is not allowed");
    // These two, like a StaleWrite that arrives without a current file, leave the switch and end
    // in the 500 "read-failed" answer below.
    case RegistryErrorCase::ReadFailed:
    case RegistryErrorCase::Io:
      break;
  }
  return error_response(Status::internal_server_error, "read-failed", "registered file could not be read");
}

}  // namespace bridge::http
