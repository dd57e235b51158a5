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
#include "common/files.h"
#include "json/record.h"

namespace bridge::http {

namespace asio = boost::asio;
using registry::DocumentScan;
using registry::FileReread;
using registry::Hashing;
using registry::OpenedDocument;
using registry::RegistryResult;
using Status = beast_http::status;

namespace {

// A pass over a large file on the blocking pool lets the pool's other work
// in after each of these: a small read queued behind it waits a moment, not
// until the large file is done.
constexpr std::uint64_t kPassStep = 1024 * 1024;

// A file read whole is held once as it was read, and about once more as the
// body written from it.
std::size_t whole_read_memory(std::uint64_t size) { return static_cast<std::size_t>(2 * size); }

struct FirstPass {
  std::string hash;
  std::uint64_t length = 0;
  std::uint64_t escaped_length = 0;  // of the content as a JSON string
  bool still = false;                // the file kept its stamp throughout
};

// Scans the whole file a piece at a time (UTF-8 checked, hashed unless a
// remembered hash holds), handing each piece to `on_piece`. Runs on the
// blocking pool and lets its other work in between steps.
template <class OnPiece>
asio::awaitable<RegistryResult<FirstPass>> scan_in_steps(const OpenedDocument& document, Hashing hashing,
                                                         OnPiece on_piece) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kSourcePiece);
  for (;;) {
    DocumentScan scan(document, hashing);
    FirstPass pass;
    std::uint64_t step = 0;
    for (;;) {
      auto piece = scan.next(std::span<char>(buffer.get(), kSourcePiece));
      if (!piece) co_return std::unexpected(std::move(piece.error()));
      if (piece->empty()) break;
      on_piece(pass, *piece);
      step += piece->size();
      if (step >= kPassStep) {
        step = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    if (auto hash = scan.finish()) {
      pass.hash = std::move(*hash);
      pass.length = scan.length();
      pass.still = scan.stayed_still();
      co_return pass;
    }
    // The file changed under a remembered hash: its bytes must be hashed.
    hashing = Hashing::Always;
  }
}

template <class OnPiece>
asio::awaitable<RegistryResult<FirstPass>> scan_on_pool(const ServerResources& resources,
                                                        const OpenedDocument& document, Hashing hashing,
                                                        OnPiece on_piece) {
  co_return co_await run_on_pool(resources.blocking, scan_in_steps(document, hashing, std::move(on_piece)));
}

Response whole_answer(RegistryResult<registry::DocumentSnapshot> snapshot, DocumentAnswer answer) {
  if (!snapshot) return registry_error_response(std::move(snapshot.error()));
  if (answer == DocumentAnswer::Read) return document_response(std::move(*snapshot));
  return registry_error_response(registry::RegistryError::stale(std::move(*snapshot)));
}

// The record of the answer written around its content, and its status.
std::pair<Status, std::optional<json::TextAround>> record_around_content(registry::DocumentSnapshot snapshot,
                                                                         DocumentAnswer answer) {
  DocumentResponse record = DocumentResponse::from_snapshot(std::move(snapshot));
  if (answer == DocumentAnswer::Read) return {Status::ok, json::to_compact_around(record, record.content)};
  const ConflictResponse conflict{"stale-write", "registered file changed before this write", std::move(record)};
  return {Status::conflict, json::to_compact_around(conflict, conflict.current.content)};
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
  const std::uint64_t size = document.size();
  if (size < kStreamedFile) {
    ByteBudget::Reservation held = co_await resources.budget->reserve(whole_read_memory(size));
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    RegistryResult<registry::DocumentSnapshot> snapshot;
    if (size <= kReadInPlace || document.known_hash) {
      snapshot = registry::read_whole(std::move(document));
    } else {
      snapshot = co_await run_blocking(resources.blocking, [&] { return registry::read_whole(std::move(document)); });
    }
    Response response = whole_answer(std::move(snapshot), answer);
    response.held = std::move(held);
    co_return response;
  }

  // First pass: the content is checked and hashed, and its escaped length
  // measured, so that the head can announce the body's length. Then the
  // body is sent from the same opened file, read again a piece at a time.
  // A file still since it was last read whole needs no first pass: all of
  // that is remembered for its stamp.
  ByteBudget::Reservation held = co_await resources.budget->reserve(kFileSourceMemory);
  RegistryResult<FirstPass> pass;
  if (document.known_hash && document.known_escaped_length) {
    pass = FirstPass{*document.known_hash, size, *document.known_escaped_length, true};
  } else {
    pass = co_await scan_on_pool(resources, document, Hashing::UnlessRemembered,
                                 [](FirstPass& pass, std::string_view piece) {
                                   pass.escaped_length += json::escaped_length(piece);
                                 });
    if (!pass) co_return registry_error_response(std::move(pass.error()));
    if (pass->still) registry::hashes::remember_escaped_length(*document.settled, pass->escaped_length);
  }
  // When the file was still, any change gives it another stamp; else the
  // bytes sent are hashed again and must give the hash answered.
  FileReread again = document.settled ? FileReread::by_stamp(std::move(document.fd), pass->length, *document.settled)
                                      : FileReread::by_hash(std::move(document.fd), pass->length, pass->hash);
  document.snapshot.hash = std::move(pass->hash);
  auto [status, record] = record_around_content(std::move(document.snapshot), answer);
  Response response = response_around_content(
      status, std::move(record), std::make_unique<EscapedSource>(std::move(again), pass->escaped_length));
  response.held = std::move(held);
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
  RegistryResult<std::string> hash = std::string();
  if (document->known_hash) {
    hash = std::move(*document->known_hash);
  } else if (document->size() <= kReadInPlace) {
    hash = registry::scan_hash(*document, Hashing::Always);
  } else {
    ByteBudget::Reservation held = co_await resources.budget->reserve(kSourcePiece);
    auto pass = co_await scan_on_pool(resources, *document, Hashing::Always, [](FirstPass&, std::string_view) {});
    if (!pass) co_return registry_error_response(std::move(pass.error()));
    hash = std::move(pass->hash);
  }
  if (!hash) co_return registry_error_response(std::move(hash.error()));
  co_return json_response(Status::ok, registry::ready_status(std::move(document->snapshot), std::move(*hash)));
}

asio::awaitable<Response> answer_image(const ServerResources& resources, registry::ResolvedAsset asset) {
  struct stat info {};
  if (!asset.file || ::fstat(asset.file.get(), &info) != 0) co_return asset_file_response(std::move(asset));
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (size < kStreamedFile) {
    ByteBudget::Reservation held = co_await resources.budget->reserve(static_cast<std::size_t>(size));
    Response response;
    if (size <= kReadInPlace) {
      response = asset_file_response(std::move(asset));
    } else {
      response = co_await run_blocking(resources.blocking, [&] { return asset_file_response(std::move(asset)); });
    }
    response.held = std::move(held);
    co_return response;
  }
  // An image has no hash to check a second read against: the file's stamp
  // must stay what it was when the file was opened.
  ByteBudget::Reservation held = co_await resources.budget->reserve(kSourcePiece);
  Response response = image_head(asset.content_type);
  response.pieces.emplace_back(
      std::make_unique<FileSource>(FileReread::by_stamp(std::move(asset.file), size, registry::hashes::stamp_of(info))));
  response.held = std::move(held);
  co_return response;
}

}  // namespace bridge::http
