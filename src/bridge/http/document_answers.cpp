#include "bridge/http/document_answers.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>
#include <utility>

#include "bridge/http/blocking_pool.h"
#include "bridge/http/body_sources.h"
#include "bridge/http/handlers.h"
#include "bridge/http/state.h"
#include "bridge/registry/document_reads.h"
#include "bridge/registry/read_sizes.h"
#include "common/files.h"
#include "json/record.h"

namespace bridge::http {

namespace asio = boost::asio;
using registry::FileReread;
using registry::OpenedDocument;
using registry::RegistryResult;
namespace read_sizes = registry::read_sizes;
using Status = beast_http::status;

namespace {

// Makes the read's steps: where the connection runs when they are quick, else
// on the blocking pool, letting the pool's other work in between steps.
asio::awaitable<bool> pool_steps(registry::DocumentRead& read) {
  while (!read.step()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return true;
}

asio::awaitable<void> make_steps(const ServerResources& resources, registry::DocumentRead& read) {
  if (read.in_place()) {
    while (!read.step()) {
    }
    co_return;
  }
  co_await run_on_pool(resources.blocking, pool_steps(read));
}

// The record of the answer written around its content, and its status.
std::pair<Status, std::optional<json::TextAround>> record_around_content(registry::DocumentSnapshot snapshot,
                                                                         DocumentAnswer answer) {
  DocumentResponse record = DocumentResponse::from_snapshot(std::move(snapshot));
  if (answer == DocumentAnswer::Read) return {Status::ok, json::to_compact_around(record, record.content)};
  const ConflictResponse conflict{"stale-write", "registered file changed before this write", std::move(record)};
  return {Status::conflict, json::to_compact_around(conflict, conflict.current.content)};
}

Response content_answer(RegistryResult<registry::DocumentContent> content, DocumentAnswer answer) {
  if (!content) return registry_error_response(std::move(content.error()));
  if (auto* whole = std::get_if<registry::DocumentSnapshot>(&*content)) {
    if (answer == DocumentAnswer::Read) return document_response(std::move(*whole));
    return registry_error_response(registry::RegistryError::stale(std::move(*whole)));
  }
  registry::StreamedContent& streamed = std::get<registry::StreamedContent>(*content);
  auto [status, record] = record_around_content(std::move(streamed.snapshot), answer);
  return response_around_content(
      status, std::move(record), std::make_unique<EscapedSource>(std::move(streamed.content), streamed.escaped_length));
}

Response image_head(std::string_view content_type) {
  return typed_response(Status::ok, content_type, "private, no-store");
}

}  // namespace

Response asset_file_response(registry::ResolvedAsset asset) {
  // The bytes come from the file the registry checked and opened; the path
  // is not looked up again, since it may lead elsewhere by now.
  if (!asset.file) return error_response(Status::not_found, "asset-not-found", "image is unavailable");
  struct stat info {};
  if (::fstat(asset.file.get(), &info) != 0) {
    return error_response(Status::not_found, "asset-not-found", "image is unavailable");
  }
  // Read up to the size it had when it was opened (and one byte that tells
  // it grew): an image that keeps growing answers what it held then.
  const std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  auto bytes = common::read_at_most(asset.file.get(), size + 1, size);
  if (!bytes) return error_response(Status::not_found, "asset-not-found", "image is unavailable");
  if (bytes->size() > size) bytes->resize(size);
  Response response = image_head(asset.content_type);
  response.body() = std::move(*bytes);
  return response;
}

asio::awaitable<Response> answer_document(const ServerResources& resources, OpenedDocument document,
                                          DocumentAnswer answer) {
  registry::DocumentRead read(std::move(document), registry::DocumentRead::Kind::Content);
  std::optional<ByteBudget::Reservation> held = resources.budget->try_reserve(read.memory());
  if (!held) held = co_await resources.budget->reserve(read.memory());
  co_await make_steps(resources, read);
  held->shrink_to(read.answer_memory());
  Response response = content_answer(read.content(), answer);
  response.held = std::move(*held);
  co_return response;
}

asio::awaitable<Response> answer_status(const ServerResources& resources,
                                        const registry::DocumentCapability& capability) {
  auto document = registry::open_document(capability, registry::ReadFor::Status);
  if (!document) {
    if (document.error().error_case != registry::RegistryErrorCase::FileGone) {
      co_return registry_error_response(std::move(document.error()));
    }
    co_return json_response(Status::ok, registry::deleted_status(capability));
  }
  registry::DocumentRead read(std::move(*document), registry::DocumentRead::Kind::Status);
  std::optional<ByteBudget::Reservation> held = resources.budget->try_reserve(read.memory());
  if (!held) held = co_await resources.budget->reserve(read.memory());
  co_await make_steps(resources, read);
  auto status = read.status();
  if (!status) co_return registry_error_response(std::move(status.error()));
  co_return json_response(Status::ok, *status);
}

asio::awaitable<Response> answer_image(const ServerResources& resources, registry::ResolvedAsset asset) {
  struct stat info {};
  if (!asset.file || ::fstat(asset.file.get(), &info) != 0) co_return asset_file_response(std::move(asset));
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (size < read_sizes::kStreamedFile) {
    std::optional<ByteBudget::Reservation> held = resources.budget->try_reserve(static_cast<std::size_t>(size));
    if (!held) held = co_await resources.budget->reserve(static_cast<std::size_t>(size));
    Response response;
    if (size <= read_sizes::kReadInPlace) {
      response = asset_file_response(std::move(asset));
    } else {
      response = co_await run_blocking(resources.blocking, [&] { return asset_file_response(std::move(asset)); });
    }
    response.held = std::move(*held);
    co_return response;
  }
  // An image has no hash to check a second read against: the file's stamp
  // must stay what it was when the file was opened.
  std::optional<ByteBudget::Reservation> held = resources.budget->try_reserve(read_sizes::kFirstPiece);
  if (!held) held = co_await resources.budget->reserve(read_sizes::kFirstPiece);
  Response response = image_head(asset.content_type);
  response.pieces.emplace_back(
      std::make_unique<FileSource>(FileReread::by_stamp(std::move(asset.file), size, registry::hashes::stamp_of(info))));
  response.held = std::move(*held);
  co_return response;
}

}  // namespace bridge::http
