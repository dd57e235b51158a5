#include "bridge/registry/document_reads.h"

#include <algorithm>
#include <span>
#include <utility>

#include "bridge/registry/read_sizes.h"

namespace bridge::registry {

using enum RegistryErrorCase;
using namespace read_sizes;

DocumentRead::DocumentRead(OpenedDocument document, Kind kind) : document_(std::move(document)), kind_(kind) {
  const std::uint64_t size = document_.size();
  if (kind_ == Kind::Status) {
    if (document_.known_hash) {
      done_ = true;
      return;
    }
    way_ = Way::Pass;
    hashing_ = Hashing::Always;
    piece_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kPiece));
    memory_ = piece_;
    in_place_ = size <= kReadInPlace;
  } else if (size < kStreamedFile) {
    way_ = Way::Whole;
    memory_ = whole_read_memory(size);
    in_place_ = size <= kReadInPlace || document_.known_hash.has_value();
  } else {
    memory_ = kStreamedMemory;
    // A file still since it was last scanned needs no pass at all: its
    // hash and its escaped length are remembered for its stamp.
    if (document_.known_hash && document_.known_escaped_length) {
      done_ = true;
      return;
    }
    way_ = Way::Pass;
    in_place_ = false;
  }
}

bool DocumentRead::step() {
  if (done_) return true;
  if (way_ == Way::Whole) {
    auto snapshot = read_whole(std::move(document_));
    if (snapshot) {
      whole_ = std::move(*snapshot);
    } else {
      failure_ = std::move(snapshot.error());
    }
    done_ = true;
    return true;
  }

  // A piece of the pass: checked for UTF-8 and hashed (unless a remembered
  // hash holds), and for a content read measured as a JSON string, so that
  // the answer's head can announce its length.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(piece_);
  if (!scan_) scan_.emplace(document_, hashing_);
  std::uint64_t stepped = 0;
  for (;;) {
    auto piece = scan_->next(std::span<char>(buffer_.get(), piece_));
    if (!piece) {
      failure_ = std::move(piece.error());
      done_ = true;
      return true;
    }
    if (piece->empty()) break;
    if (kind_ == Kind::Content) escaped_length_ += json::escaped_length(*piece);
    stepped += piece->size();
    if (stepped >= kPassStep) return false;
  }
  auto hash = scan_->finish();
  if (!hash) {
    // The file changed under a remembered hash: its bytes must be hashed.
    hashing_ = Hashing::Always;
    scan_.reset();
    escaped_length_ = 0;
    return false;
  }
  hash_ = std::move(*hash);
  length_ = scan_->length();
  if (kind_ == Kind::Content && scan_->stayed_still()) {
    hashes::remember_escaped_length(*document_.settled, escaped_length_);
  }
  scan_.reset();
  buffer_.reset();
  done_ = true;
  return true;
}

RegistryResult<DocumentContent> DocumentRead::content() {
  if (failure_) return std::unexpected(std::move(*failure_));
  if (whole_) return std::move(*whole_);
  DocumentSnapshot snapshot = std::move(document_.snapshot);
  if (way_ == Way::Known) {
    hash_ = std::move(*document_.known_hash);
    length_ = document_.size();
    escaped_length_ = *document_.known_escaped_length;
  }
  snapshot.hash = hash_;
  // When the file was still, any change gives it another stamp; else the
  // bytes sent are hashed again and must give the hash answered.
  FileReread again = document_.settled ? FileReread::by_stamp(std::move(document_.fd), length_, *document_.settled)
                                       : FileReread::by_hash(std::move(document_.fd), length_, std::move(hash_));
  return StreamedContent{std::move(snapshot), escaped_length_, std::move(again)};
}

RegistryResult<DocumentStatus> DocumentRead::status() {
  if (failure_) return std::unexpected(std::move(*failure_));
  std::string hash = way_ == Way::Known ? std::move(*document_.known_hash) : std::move(hash_);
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
