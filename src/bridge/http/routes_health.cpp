// GET /health: whether the bridge is up, and the owner proof when asked for.
#include <unistd.h>

#include "bridge/http/handlers.h"
#include "bridge/secrets/secrets.h"

namespace bridge::http {

using Status = beast_http::status;

HandlerResult health(RequestContext request) {
  const FormPairs pairs = decode_form(request.query);
  auto nonce = single_query_value(pairs, "nonce");
  if (!nonce) co_return std::move(nonce.error());

  // The process never changes, so its id is asked for once.
  static const auto process_id = static_cast<std::uint32_t>(::getpid());
  const BridgeHttpState& state = request.state;
  std::string text = json::to_compact(HealthResponse{"ok", 1, state.port, process_id, state.owner});
  // The proof key exists only for a request that asked for one: it goes
  // last, inside the object's closing brace.
  if (*nonce) {
    text.pop_back();
    text += ",\"proof\":";
    json::append_quoted(text, owner_proof(state.proxy_secret, **nonce));
    text += '}';
  }
  co_return json_text_response(Status::ok, std::move(text));
}

}  // namespace bridge::http
