// POST /api/docs/{doc_token}/open-in-app.
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "bridge/http/blocking_pool.h"
#include "bridge/http/handlers.h"
#include "bridge/system/open_in_app.h"
#include "common/log.h"

namespace bridge::http {

namespace asio = boost::asio;
using Status = beast_http::status;

namespace {

struct OpenOutcome {
  // Set when the blocking task itself failed rather than the opener.
  std::optional<std::string> task_error;
  std::expected<void, common::IoError> result;
};

// Runs the opener on a thread of its own, so that no worker of the server
// waits for it, and resumes the request on its own executor when it ends.
// Several opens run side by side, one thread each; they count as the pool's
// hops, so the server ends only once every one has let go of its caller.
asio::awaitable<OpenOutcome> open_on_blocking_thread(const BlockingPool& pool, std::filesystem::path path) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(OpenOutcome)>(
      [path = std::move(path)](auto handler, std::shared_ptr<std::atomic<std::size_t>> in_flight) mutable {
        auto pending = std::make_shared<PendingResult<decltype(handler)>>(std::move(handler), std::move(in_flight));
        try {
          std::thread([pending, path = std::move(path)] {
            OpenOutcome outcome;
            try {
              outcome.result = open_in_app::open_document_in_app(path);
            } catch (const std::exception& e) {
              outcome.task_error = e.what();
            } catch (...) {
              outcome.task_error = "the task ended abnormally";
            }
            pending->complete(std::move(outcome));
          }).detach();
        } catch (const std::exception& e) {
          pending->complete(OpenOutcome{e.what(), {}});
        }
      },
      asio::use_awaitable, pool.in_flight);
}

Response open_failed(Status status) {
  return error_response(status, "open-in-app-failed", "Marl could not be opened on this Mac");
}

}  // namespace

HandlerResult open_in_app(RequestContext request) {
  auto document = request.state.registry.get(request.params.at(0));
  if (!document) co_return registry_error_response(std::move(document.error()));

  // Whether the file still exists is the opener's business.
  OpenOutcome outcome = co_await open_on_blocking_thread(request.resources.blocking, document->path);
  if (outcome.task_error) {
    common::write_log_line("[marl-bridge] open-in-app task failed: " + *outcome.task_error);
    co_return open_failed(Status::internal_server_error);
  }
  if (!outcome.result) {
    common::write_log_line("[marl-bridge] open-in-app failed: " + outcome.result.error().to_string());
    co_return open_failed(Status::bad_gateway);
  }
  co_return json_response(Status::ok, OpenInAppResponse{true});
}

}  // namespace bridge::http
