// Answers made from registered files: documents, their status and their
// images. Each reserves the memory it will hold before it reads anything,
// reads small files whole, and sends large ones from the opened file a piece
// at a time; the slow parts (reading, hashing) run on the blocking pool. How
// a document is read is the registry's (document_reads.h); the sizes that
// decide it are in registry/read_sizes.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "bridge/http/request.h"
#include "bridge/http/response.h"
#include "bridge/registry/registry.h"
#include "bridge/registry/reads.h"

namespace bridge::http {

enum class DocumentAnswer {
  Read,   // 200 with the DocumentResponse
  Stale,  // 409 with the ConflictResponse whose `current` is the document
};

boost::asio::awaitable<Response> answer_document(const ServerResources& resources, registry::OpenedDocument document,
                                                 DocumentAnswer answer);

// The status of a registered document: deleted, or ready with its hash.
boost::asio::awaitable<Response> answer_status(const ServerResources& resources,
                                               const registry::DocumentCapability& document);

// An image of a document, from the file the registry checked and opened.
boost::asio::awaitable<Response> answer_image(const ServerResources& resources, registry::ResolvedAsset asset);

// An image answered from the file the registry resolved and opened: 200
// with its bytes, or 404 when it is gone.
Response asset_file_response(registry::ResolvedAsset asset);

}  // namespace bridge::http
