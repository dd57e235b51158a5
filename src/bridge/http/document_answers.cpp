#include "bridge/http/document_answers.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <concepts>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "bridge/http/blocking_pool.h"
#include "bridge/http/body_sources.h"
#include "bridge/http/handlers.h"
#include "bridge/http/sizes.h"
#include "bridge/http/state.h"
#include "bridge/registry/document_reads.h"
#include "bridge/registry/read_sizes.h"
#include "common/no_destructor.h"
#include "json/record.h"

namespace bridge::http {

namespace asio = boost::asio;
using registry::FileReread;
using registry::OpenedDocument;
using registry::RegistryResult;
namespace read_sizes = registry::read_sizes;
using Status = beast_http::status;

// Every read of a document that is not large, and its answer, is a small
// ask: it never waits behind large answers or bodies.
static_assert(read_sizes::pass_memory(read_sizes::kLargeFile - 1) <= kSmallAsk);
static_assert(read_sizes::whole_read_memory(read_sizes::kStreamedFile - 1) <= kSmallAsk);
// A peer whose window is closed takes the first piece of an answer sent
// from its file, if any, into its socket, never the second.
static_assert(kUnsentLimit < read_sizes::kFirstPiece);

namespace {

// A read an answer is made of, in steps (registry::ContentRead, say): it
// tells the memory it and its answer hold at most, and the answer alone
// once the read is done, whether its steps are quick enough to make where
// the connection runs, and makes them one by one.
template <typename Read>
concept SteppedRead = requires(Read& read) {
  { read.memory() } -> std::convertible_to<std::size_t>;
  { read.answer_memory() } -> std::convertible_to<std::size_t>;
  { read.in_place() } -> std::convertible_to<bool>;
  { read.large_pass() } -> std::convertible_to<bool>;
  { read.step() } -> std::convertible_to<bool>;
};

// Makes the read's steps on the blocking pool, letting the pool's other
// work in between them.
template <SteppedRead Read>
asio::awaitable<bool> pool_steps(Read& read) {
  while (!read.step()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return true;
}

// Passes over large files run on the blocking pool a few at a time, the
// others waiting their turn (in the order they came): the pool's queue then
// never holds more than a step of each, and a fresh read of a smaller file
// queued behind them waits a moment, however many readers of large files
// modified just before ask at once. As many as the pool has threads at
// least, so that the passes keep every processor busy. Never destroyed:
// passes may still wait for it while the process exits.
ByteBudget& large_pass_turns() {
  static const common::NoDestructor<std::shared_ptr<ByteBudget>> turns(
      ByteBudget::create(std::max(2u, std::thread::hardware_concurrency())));
  return **turns;
}

// Answers with what `finish` makes of a read of `source`, made in this
// coroutine's own frame. The room the read and its answer hold is taken
// first: at once when there is some (without waiting in a coroutine of the
// budget's), else in turn; the answer holds it until it is sent. The steps
// run where the connection runs when they are quick, else on the pool.
template <SteppedRead Read, typename Source, typename Finish>
asio::awaitable<Response> answer_from(const ServerResources& resources, Source source, Finish finish) {
  Read read(std::move(source));
  std::optional<ByteBudget::Reservation> held = resources.budget->try_reserve(read.memory());
  if (!held) held = co_await resources.budget->reserve(read.memory());
  if (read.in_place()) {
    while (!read.step()) {
    }
  } else {
    std::optional<ByteBudget::Reservation> turn;
    if (read.large_pass()) turn = co_await large_pass_turns().reserve(1);
    co_await run_on_pool(resources.blocking, pool_steps(read));
  }
  // An answer sent from its file starts with small pieces: it keeps only
  // what they need once the read's own pass is over.
  held->shrink_to(read.answer_memory());
  Response response = finish(read);
  response.held = std::move(*held);
  co_return response;
}

// The record of the answer written around its content, and its status.
std::pair<Status, std::optional<json::TextAround>> record_around_content(registry::DocumentSnapshot snapshot,
                                                                         DocumentAnswer answer) {
  DocumentResponse record = DocumentResponse::from_snapshot(std::move(snapshot));
  if (answer == DocumentAnswer::Read) return {Status::ok, json::to_compact_around(record, record.content)};
  const ConflictResponse conflict = stale_write_conflict(std::move(record));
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
  // An image that keeps growing answers what it held when it was opened.
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  auto bytes = registry::read_opened_size(asset.file.get(), size);
  if (!bytes) return error_response(Status::not_found, "asset-not-found", "image is unavailable");
  Response response = image_head(asset.content_type);
  response.body() = std::move(*bytes);
  return response;
}

namespace {

// An image of a document, answered from the file the registry checked and
// opened: read whole when small, else sent from the file a piece at a time.
class ImageRead {
 public:
  explicit ImageRead(registry::ResolvedAsset asset) : asset_(std::move(asset)) {
    if (!asset_.file || ::fstat(asset_.file.get(), &info_) != 0) return;  // answered as unavailable
    size_ = info_.st_size > 0 ? static_cast<std::uint64_t>(info_.st_size) : 0;
    streamed_ = size_ >= read_sizes::kStreamedFile;
    // A streamed image starts with small pieces, grown while its peer takes them.
    memory_ = streamed_ ? read_sizes::kFirstPiece : static_cast<std::size_t>(size_);
    in_place_ = streamed_ || size_ <= read_sizes::kReadInPlace;
  }

  std::size_t memory() const { return memory_; }
  std::size_t answer_memory() const { return memory_; }
  bool in_place() const { return in_place_; }
  bool large_pass() const { return false; }
  bool step() {
    if (!streamed_) {
      response_ = asset_file_response(std::move(asset_));
      return true;
    }
    // An image has no hash to check a second read against: the file's stamp
    // must stay what it was when the file was opened.
    response_ = image_head(asset_.content_type);
    response_.pieces.emplace_back(std::make_unique<FileSource>(
        FileReread::by_stamp(std::move(asset_.file), size_, registry::hashes::stamp_of(info_))));
    return true;
  }
  Response response() { return std::move(response_); }

 private:
  registry::ResolvedAsset asset_;
  struct stat info_ {};
  std::uint64_t size_ = 0;
  std::size_t memory_ = 0;
  bool streamed_ = false;
  bool in_place_ = true;
  Response response_;
};

asio::awaitable<Response> answer_now(Response response) { co_return response; }

}  // namespace

asio::awaitable<Response> answer_document(const ServerResources& resources, OpenedDocument document,
                                          DocumentAnswer answer) {
  return answer_from<registry::ContentRead>(resources, std::move(document), [answer](registry::ContentRead& read) {
    return content_answer(read.content(), answer);
  });
}

asio::awaitable<Response> answer_status(const ServerResources& resources,
                                        const registry::DocumentCapability& capability) {
  auto document = registry::open_document(capability, registry::Hashing::UnlessRemembered);
  if (!document) {
    if (document.error().error_case != registry::RegistryErrorCase::FileGone) {
      return answer_now(registry_error_response(std::move(document.error())));
    }
    return answer_now(json_response(Status::ok, registry::deleted_status(capability)));
  }
  return answer_from<registry::StatusRead>(resources, std::move(*document), [](registry::StatusRead& read) {
    auto status = read.status();
    if (!status) return registry_error_response(std::move(status.error()));
    return json_response(Status::ok, *status);
  });
}

asio::awaitable<Response> answer_image(const ServerResources& resources, registry::ResolvedAsset asset) {
  return answer_from<ImageRead>(resources, std::move(asset), [](ImageRead& read) { return read.response(); });
}

}  // namespace bridge::http
