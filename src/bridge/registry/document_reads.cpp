#include "bridge/registry/document_reads.h"

#include <algorithm>
#include <span>
#include <utility>

#include "bridge/registry/read_sizes.h"

namespace bridge::registry {

using enum RegistryErrorCase;
using namespace read_sizes;

// The state of a pass over a file too large to hold.
struct DocumentRead::Pass {
  Hashing hashing = Hashing::UnlessRemembered;
  std::unique_ptr<char[]> buffer;
  std::optional<DocumentScan> scan;
  std::uint64_t escaped_length = 0;
  std::string hash;
  std::uint64_t length = 0;
};

DocumentRead::DocumentRead(OpenedDocument document, Kind kind) : document_(std::move(document)), kind_(kind) {
  const std::uint64_t size = document_.size();
  if (kind_ == Kind::Status) {
    if (document_.known_hash) {
      done_ = true;
      return;
    }
    way_ = Way::Pass;
    piece_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kPiece));
    memory_ = piece_;
    in_place_ = size <= kReadInPlace;
  } else if (size < kStreamedFile) {
    way_ = Way::Whole;
    memory_ = whole_read_memory(size);
    in_place_ = size <= kReadInPlace || document_.known_hash.has_value();
  } else {
    memory_ = kStreamedMemory;
    answer_memory_ = kFirstStreamedMemory;
    // A file still since it was last scanned needs no pass at all: its
    // hash and its escaped length are remembered for its stamp.
    if (document_.known_hash && document_.known_escaped_length) {
      memory_ = answer_memory_;
      done_ = true;
      return;
    }
    way_ = Way::Pass;
    in_place_ = false;
  }
}

DocumentRead::~DocumentRead() = default;

bool DocumentRead::step() {
  if (done_) return true;
  if (way_ == Way::Whole) {
    auto snapshot = read_whole(std::move(document_));
    if (snapshot) {
      document_.snapshot = std::move(*snapshot);
    } else {
      failure_ = std::make_unique<RegistryError>(std::move(snapshot.error()));
    }
    done_ = true;
    return true;
  }
  pass_step();
  return done_;
}

void DocumentRead::pass_step() {
  // A piece of the pass: checked for UTF-8 and hashed (unless a remembered
  // hash holds), and for a content read measured as a JSON string, so that
  // the answer's head can announce its length.
  if (!pass_) {
    pass_ = std::make_unique<Pass>();
    if (kind_ == Kind::Status) pass_->hashing = Hashing::Always;
  }
  Pass& pass = *pass_;
  if (!pass.buffer) pass.buffer = std::make_unique_for_overwrite<char[]>(piece_);
  if (!pass.scan) pass.scan.emplace(document_, pass.hashing);
  std::uint64_t stepped = 0;
  for (;;) {
    auto piece = pass.scan->next(std::span<char>(pass.buffer.get(), piece_));
    if (!piece) {
      failure_ = std::make_unique<RegistryError>(std::move(piece.error()));
      done_ = true;
      return;
    }
    if (piece->empty()) break;
    if (kind_ == Kind::Content) pass.escaped_length += json::escaped_length(*piece);
    stepped += piece->size();
    if (stepped >= kPassStep) return;
  }
  auto hash = pass.scan->finish();
  if (!hash) {
    // The file changed under a remembered hash: its bytes must be hashed.
    pass.hashing = Hashing::Always;
    pass.scan.reset();
    pass.escaped_length = 0;
    return;
  }
  pass.hash = std::move(*hash);
  pass.length = pass.scan->length();
  if (kind_ == Kind::Content && pass.scan->stayed_still()) {
    hashes::remember_escaped_length(*document_.settled, pass.escaped_length);
  }
  pass.scan.reset();
  pass.buffer.reset();
  done_ = true;
}

RegistryResult<DocumentContent> DocumentRead::content() {
  if (failure_) return std::unexpected(std::move(*failure_));
  if (way_ == Way::Whole) return std::move(document_.snapshot);
  DocumentSnapshot snapshot = std::move(document_.snapshot);
  std::uint64_t length = document_.size();
  std::uint64_t escaped_length = 0;
  if (way_ == Way::Known) {
    snapshot.hash = std::move(*document_.known_hash);
    escaped_length = *document_.known_escaped_length;
  } else {
    snapshot.hash = pass_->hash;
    length = pass_->length;
    escaped_length = pass_->escaped_length;
  }
  // When the file was still, any change gives it another stamp; else the
  // bytes sent are hashed again and must give the hash answered.
  FileReread again = document_.settled ? FileReread::by_stamp(std::move(document_.fd), length, *document_.settled)
                                       : FileReread::by_hash(std::move(document_.fd), length, snapshot.hash);
  return StreamedContent{std::move(snapshot), escaped_length, std::move(again)};
}

RegistryResult<DocumentStatus> DocumentRead::status() {
  if (failure_) return std::unexpected(std::move(*failure_));
  std::string hash = way_ == Way::Known ? std::move(*document_.known_hash) : std::move(pass_->hash);
  return ready_status(std::move(document_.snapshot), std::move(hash));
}

namespace {

void all_steps(DocumentRead& read) {
  while (!read.step()) {
  }
}

}  // namespace

RegistryResult<DocumentSnapshot> read_to_end(OpenedDocument document) {
  DocumentRead read(std::move(document), DocumentRead::Kind::Content);
  all_steps(read);
  auto content = read.content();
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto* whole = std::get_if<DocumentSnapshot>(&*content)) return std::move(*whole);
  StreamedContent& streamed = std::get<StreamedContent>(*content);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  std::string text;
  for (;;) {
    const auto piece = streamed.content.next(std::span<char>(buffer.get(), kPiece));
    if (!piece) {
      return std::unexpected(RegistryError::with_io(
          ReadFailed, common::IoError::custom(common::IoErrorKind::InvalidData, "file changed while it was read")));
    }
    if (piece->empty()) break;
    text += *piece;
  }
  streamed.snapshot.content = std::move(text);
  return std::move(streamed.snapshot);
}

RegistryResult<DocumentStatus> status_of(OpenedDocument document) {
  DocumentRead read(std::move(document), DocumentRead::Kind::Status);
  all_steps(read);
  return read.status();
}

}  // namespace bridge::registry
