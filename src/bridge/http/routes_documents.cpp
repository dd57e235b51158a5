// Reading, saving and polling a registered document.
#include "bridge/http/blocking_pool.h"
#include "bridge/http/document_answers.h"
#include "bridge/http/handlers.h"
#include "bridge/registry/saves.h"

namespace bridge::http {

HandlerResult read_document(RequestContext request) {
  auto document = request.state.registry.get(request.params.at(0));
  if (!document) co_return registry_error_response(std::move(document.error()));
  auto opened = registry::open_document(*document, registry::Hashing::UnlessRemembered);
  if (!opened) co_return registry_error_response(std::move(opened.error()));
  co_return co_await answer_document(request.resources, std::move(*opened), DocumentAnswer::Read);
}

HandlerResult write_document(RequestContext request) {
  auto body = parse_json_body<WriteRequest>(request.body);
  if (!body) co_return std::move(body.error());
  request.body = std::string();
  auto document = request.state.registry.get(request.params.at(0));
  if (!document) co_return registry_error_response(std::move(document.error()));
  auto saved = co_await run_blocking(request.resources.blocking, [&] {
    return registry::save_document(*document, body->content, body->expected_hash, body->expected_mtime);
  });
  // The body is saved (or refused): its memory goes back before the answer
  // waits for room of its own, so that no save ever holds room and waits.
  body->content = std::string();
  request.body_reservation.release();
  if (!saved) co_return registry_error_response(std::move(saved.error()));
  co_return co_await answer_document(request.resources, std::move(saved->file),
                                     saved->stale ? DocumentAnswer::Stale : DocumentAnswer::Read);
}

HandlerResult document_status(RequestContext request) {
  auto document = request.state.registry.get(request.params.at(0));
  if (!document) co_return registry_error_response(std::move(document.error()));
  co_return co_await answer_status(request.resources, *document);
}

}  // namespace bridge::http
