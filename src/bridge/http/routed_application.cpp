#include "bridge/http/routed_application.h"

#include <memory>
#include <utility>

#include "bridge/http/request.h"
#include "bridge/http/router.h"

namespace bridge::http {

namespace {

// Whether the sender of a body has shown, in its head, that it may use the
// route: a document route names its token there, and only a token the
// registry knows counts. A registration proves itself only in its body, so
// its sender is a stranger until the body has been read.
bool sender_proven(const Router& router, const BoundRoute& bound) {
  const bool names_token = bound.route->pattern.starts_with("/api/docs/{doc_token}") && !bound.params.empty();
  return names_token && router.state().registry.knows(bound.params.front());
}

// A head bound to its route, answered by the route's handler. Not a
// coroutine itself: the handler's own frame holds its context, and nothing
// here outlives answer() but what the context took over.
class RoutedRequest final : public BoundRequest {
 public:
  RoutedRequest(const Router& router, BoundRoute bound) : router_(router), bound_(std::move(bound)) {}

  boost::asio::awaitable<Response> answer(ReceivedRequest request, const ServerResources& resources) override {
    return bound_.route->handler(RequestContext{router_.state(), request.head, resources, std::move(bound_.params),
                                                std::move(bound_.query), std::move(request.body),
                                                std::move(request.body_reservation)});
  }

 private:
  // The application's, which outlives every connection it serves.
  const Router& router_;
  BoundRoute bound_;
};

class RoutedApplication final : public Application {
 public:
  explicit RoutedApplication(Router router) : router_(std::move(router)) {}

  HeadDecision on_head(const beast_http::request_header<>& head,
                       std::optional<std::uint64_t> content_length) const override {
    Binding binding = bind_request(router_, head, content_length);
    if (auto* answer = std::get_if<HeadAnswer>(&binding)) {
      return AnswerNow{std::move(answer->response), answer->close_after};
    }
    BoundRoute& bound = std::get<BoundRoute>(binding);
    const std::optional<std::size_t> body_limit =
        bound.route->body == BodyUse::Json ? std::optional<std::size_t>(kBodyLimit) : std::nullopt;
    const bool stranger = body_limit && !sender_proven(router_, bound);
    return AnswerAfterBody{body_limit, std::make_unique<RoutedRequest>(router_, std::move(bound)), stranger};
  }

 private:
  Router router_;
};

}  // namespace

std::shared_ptr<const Application> routed_application(BridgeHttpState state) {
  return std::make_shared<const RoutedApplication>(router(std::move(state)));
}

}  // namespace bridge::http
