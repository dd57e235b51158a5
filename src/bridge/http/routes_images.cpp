// GET /api/docs/{token}/asset: an image a document shows, within its asset
// root.
#include "bridge/http/document_answers.h"
#include "bridge/http/handlers.h"

namespace bridge::http {

using registry::RegistryErrorCase;
using Status = beast_http::status;

// Maps a failed asset lookup to its answer: an unknown token gets the shared unknown-token
// response, a denied or unsupported asset a 403, and every other case a 404.
Response asset_error_response(registry::RegistryError error) {
  switch (error.error_case) {
    case RegistryErrorCase::UnknownToken:
      return unknown_token_response();
    case RegistryErrorCase::AssetDenied:
    case RegistryErrorCase::UnsupportedAsset:
      return error_response(Status::forbidden, "asset-denied", "image request is not allowed");
    default:
      return error_response(Status::not_found, "asset-not-found", "image is unavailable");
  }
}

HandlerResult document_asset(RequestContext request) {
  const FormPairs pairs = decode_form(request.query);
  auto path = single_query_value(pairs, "path");
  // A query that single_query_value refuses is answered with its own error, and a query without
  // `path` gets a rejection before the registry is consulted.
  if (!path) co_return std::move(path.error());
  if (!*path) co_return query_rejection("missing field `path`");
  auto resolved = request.state.registry.resolve_asset(request.params.at(0), **path);
  if (!resolved) co_return asset_error_response(std::move(resolved.error()));
  co_return co_await answer_image(request.resources, std::move(*resolved));
}

}  // namespace bridge::http
