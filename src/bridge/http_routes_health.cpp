// GET /health and POST /api/register.
#include <unistd.h>

#include <filesystem>

#include "bridge/http_handlers.h"
#include "bridge/secrets.h"

namespace bridge::http {

using Status = beast_http::status;

HandlerResult health(RequestContext& request) {
  const FormPairs pairs = decode_form(request.query);
  auto nonce = single_query_value(pairs, "nonce");
  if (!nonce) co_return std::move(nonce.error());

  const BridgeHttpState& state = request.state;
  const HealthResponse body{"ok", 1, state.port, static_cast<std::uint32_t>(::getpid()), state.owner};
  json::Value value = json::to_value(body);
  // The proof key exists only for a request that asked for one.
  if (*nonce) value.add("proof", json::Value::of_string(owner_proof(state.proxy_secret, **nonce)));
  co_return json_text_response(Status::ok, json::write_compact(value));
}

HandlerResult register_document(RequestContext& request) {
  auto body = parse_json_body<RegisterRequest>(request.body);
  if (!body) co_return std::move(body.error());

  const BridgeHttpState& state = request.state;
  // Constant time, so the time of a refusal tells nothing about how much of a
  // guessed secret was right.
  if (!constant_time_equal(body->registration_secret, state.registration_secret)) {
    co_return error_response(Status::forbidden, "invalid-registration-secret",
                             "registration secret is missing or invalid");
  }
  std::optional<std::filesystem::path> asset_root;
  if (body->asset_root) asset_root = std::filesystem::path(*body->asset_root);
  auto registered = state.registry.register_markdown_path_with_asset_root(std::filesystem::path(body->path), asset_root);
  if (!registered) co_return registry_error_response(std::move(registered.error()));
  co_return json_response(Status::ok, register_response(state.base_url, std::move(*registered)));
}

}  // namespace bridge::http
