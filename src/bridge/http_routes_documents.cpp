// Reading, saving and polling a registered document.
#include "bridge/http_handlers.h"

namespace bridge::http {

using Status = beast_http::status;

HandlerResult read_document(RequestContext& request) {
  // The first route parameter names the document; at throws when the route captured none.
  auto snapshot = request.state.registry.read_document(request.params.at(0));
  // A registry failure becomes the answer through registry_error_response; the snapshot is moved,
  // not copied, into the success answer.
  if (!snapshot) co_return registry_error_response(std::move(snapshot.error()));
  co_return document_response(std::move(*snapshot));
}

HandlerResult write_document(RequestContext& request) {
  auto body = parse_json_body<WriteRequest>(request.body);
  // A body that does not parse already carries its error answer, so the registry is never called.
  if (!body) co_return std::move(body.error());
  // The expected hash and mtime from the body go to the registry together with the new content.
  auto written = request.state.registry.write_document(request.params.at(0), body->content, body->expected_hash,
                                                       body->expected_mtime);
  if (!written) co_return registry_error_response(std::move(written.error()));
  co_return document_response(std::move(*written));
}

HandlerResult document_status(RequestContext& request) {
  auto status = request.state.registry.status(request.params.at(0));
  if (!status) co_return registry_error_response(std::move(status.error()));
  co_return json_response(Status::ok, *status);
}

}  // namespace bridge::http
