// POST /api/register: a file registered under its token, answered with its
// link once the store holds it (or after kStoreWaitForAnswer at most).
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "bridge/http/handlers.h"
#include "bridge/secrets/secrets.h"

namespace bridge::http {

using Status = beast_http::status;

HandlerResult register_document(RequestContext request) {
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
  co_await until_stored(state.registry, registered->store_ticket);
  co_return json_response(Status::ok, register_response(state.base_url, std::move(*registered)));
}

boost::asio::awaitable<void> until_stored(const registry::DocumentRegistry& registry, std::uint64_t ticket) {
  // The write is made on the registry's own thread; it is looked for every
  // few milliseconds, which costs nothing beside a store write.
  constexpr auto kLookEvery = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kStoreWaitForAnswer;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!registry.persisted(ticket) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kLookEvery);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace bridge::http
