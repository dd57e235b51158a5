#include "bridge/registry/document_reads.h"

#include <algorithm>
#include <span>
#include <utility>

#include "bridge/registry/read_sizes.h"

namespace bridge::registry {

using namespace read_sizes;

// A pass over a file, a bounded step at a time: its pieces checked for
// UTF-8 and hashed (unless a remembered hash holds), and for a content read
// measured as a JSON string, so that the answer's head can announce its
// length.
class DocumentPass {
 public:
  DocumentPass(std::size_t piece, bool measure) : piece_(piece), measure_(measure) {}

  // Makes the next step over `document`; true once the pass is done, with
  // its outcome below, or has failed (`failure` set).
  bool step(OpenedDocument& document, std::unique_ptr<RegistryError>& failure);

  std::string hash;
  std::uint64_t length = 0;
  std::uint64_t escaped_length = 0;

 private:
  std::size_t piece_;
  bool measure_;
  std::unique_ptr<char[]> buffer_;
  std::optional<DocumentScan> scan_;
};

bool DocumentPass::step(OpenedDocument& document, std::unique_ptr<RegistryError>& failure) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(piece_);
  if (!scan_) scan_.emplace(document);
  std::uint64_t stepped = 0;
  for (;;) {
    auto piece = scan_->next(std::span<char>(buffer_.get(), piece_));
    if (!piece) {
      failure = std::make_unique<RegistryError>(std::move(piece.error()));
      return true;
    }
    if (piece->empty()) break;
    if (measure_) escaped_length += json::escaped_length(*piece);
    stepped += piece->size();
    if (stepped >= kPassStep) return false;
  }
  auto found = scan_->finish();
  if (!found) {
    // The file changed under a remembered hash, which no longer stands for
    // it: its bytes must be hashed.
    document.known_hash.reset();
    document.known_escaped_length.reset();
    scan_.reset();
    escaped_length = 0;
    return false;
  }
  hash = std::move(*found);
  length = scan_->length();
  if (measure_ && scan_->stayed_still()) hashes::remember_escaped_length(*document.settled, escaped_length);
  scan_.reset();
  buffer_.reset();
  return true;
}

ReadSteps::ReadSteps(OpenedDocument document) : document_(std::move(document)) {}

ReadSteps::~ReadSteps() = default;

bool ReadSteps::pass_step(std::size_t piece, bool measure) {
  if (!pass_) pass_ = std::make_unique<DocumentPass>(piece, measure);
  done_ = pass_->step(document_, failure_);
  return done_;
}

// ---- content ----------------------------------------------------------------

ContentRead::ContentRead(OpenedDocument document) : ReadSteps(std::move(document)) {
  const std::uint64_t size = document_.size();
  if (size < kStreamedFile) {
    way_ = Way::Whole;
    memory_ = whole_read_memory(size);
    in_place_ = size <= kReadInPlace || document_.known_hash.has_value();
    return;
  }
  memory_ = pass_memory(size);
  answer_memory_ = kFirstStreamedMemory;
  // A file still since it was last scanned needs no pass at all: its hash
  // and its escaped length are remembered for its stamp.
  if (document_.known_hash && document_.known_escaped_length) {
    memory_ = answer_memory_;
    done_ = true;
    return;
  }
  way_ = Way::Pass;
  // Without hashing, a pass over a file of less than a large one's size is
  // as quick as reading it whole was.
  in_place_ = size <= kReadInPlace || (size < kLargeFile && document_.known_hash.has_value());
}

bool ContentRead::step() {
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
  return pass_step(pass_piece(document_.size()), true);
}

RegistryResult<DocumentContent> ContentRead::content() {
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

// ---- status -----------------------------------------------------------------

StatusRead::StatusRead(OpenedDocument document) : ReadSteps(std::move(document)) {
  if (document_.known_hash) {
    done_ = true;
    return;
  }
  // The pass holds a piece of the file, no larger than the file.
  const std::uint64_t size = document_.size();
  piece_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kPiece));
  memory_ = piece_;
  in_place_ = size <= kReadInPlace;
}

bool StatusRead::step() {
  if (done_) return true;
  return pass_step(piece_, false);
}

RegistryResult<DocumentStatus> StatusRead::status() {
  if (failure_) return std::unexpected(std::move(*failure_));
  std::string hash = pass_ ? std::move(pass_->hash) : std::move(*document_.known_hash);
  return ready_status(std::move(document_.snapshot), std::move(hash));
}

namespace {

template <typename Read>
void all_steps(Read& read) {
  while (!read.step()) {
  }
}

}  // namespace

RegistryResult<DocumentSnapshot> read_to_end(OpenedDocument document) {
  ContentRead read(std::move(document));
  all_steps(read);
  auto content = read.content();
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto* whole = std::get_if<DocumentSnapshot>(&*content)) return std::move(*whole);
  StreamedContent& streamed = std::get<StreamedContent>(*content);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  std::string text;
  for (;;) {
    const auto piece = streamed.content.next(std::span<char>(buffer.get(), kPiece));
    if (!piece) return std::unexpected(changed_while_read());
    if (piece->empty()) break;
    text += *piece;
  }
  streamed.snapshot.content = std::move(text);
  return std::move(streamed.snapshot);
}

RegistryResult<DocumentStatus> status_of(OpenedDocument document) {
  StatusRead read(std::move(document));
  all_steps(read);
  return read.status();
}

}  // namespace bridge::registry
