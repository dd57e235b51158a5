/*
 * Provides the two body sources that a response streams piece by piece. EscapedSource pulls raw
 * bytes from either a text held in memory (handed over once) or a file being read again. It
 * escapes them for JSON into a buffer of at most piece_ bytes plus slack, and stops once it has
 * produced more bytes than the announced length. FileSource passes a file's reads through
 * unchanged. For both, growth() tells the caller how much extra memory a grow() would take; grow()
 * then doubles the piece, capped at kPiece.
 */
#include "bridge/http/body_sources.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace bridge::http {

// A text already held whole starts at full-size pieces and needs no read buffer. text_given_ stays
// false, so the first more_input() hands out the text.
EscapedSource::EscapedSource(std::string text, std::uint64_t escaped_length)
    : text_(std::move(text)),
      escaped_(std::make_unique_for_overwrite<char[]>(registry::read_sizes::kPiece + json::kEscapeSlack)),
      escaped_length_(escaped_length) {}

// Setting text_given_ here means the text branch of more_input() is never reached. Reads start at
// kFirstPiece and can grow later.
EscapedSource::EscapedSource(registry::FileReread file, std::uint64_t escaped_length)
    : text_given_(true),
      file_(std::move(file)),
      read_buffer_(std::make_unique_for_overwrite<char[]>(registry::read_sizes::kFirstPiece)),
      escaped_(std::make_unique_for_overwrite<char[]>(registry::read_sizes::kFirstPiece + json::kEscapeSlack)),
      escaped_length_(escaped_length),
      piece_(registry::read_sizes::kFirstPiece) {}

std::size_t EscapedSource::growth() const {
  // A text in memory is held whole already: its pieces stay as they are.
  if (!file_ || piece_ >= registry::read_sizes::kPiece) return 0;
  const std::size_t grown = std::min(2 * piece_, registry::read_sizes::kPiece);
  // Counts the streamed memory that the larger piece would add, not just the difference in bytes.
  // It is zero once the piece has reached kPiece.
  return registry::read_sizes::streamed_memory(grown) - registry::read_sizes::streamed_memory(piece_);
}

void EscapedSource::grow() {
  if (growth() == 0) return;
  piece_ = std::min(2 * piece_, registry::read_sizes::kPiece);
  // What is read but not yet escaped moves along into the larger buffer.
  auto read_buffer = std::make_unique_for_overwrite<char[]>(piece_);
  // pending_ may view the old read buffer, which the move below frees. Its bytes are copied first
  // and the view is re-pointed at the copy. They always fit, because pending_ is at most the old
  // piece.
  if (!pending_.empty()) std::memcpy(read_buffer.get(), pending_.data(), pending_.size());
  pending_ = std::string_view(read_buffer.get(), pending_.size());
  read_buffer_ = std::move(read_buffer);
  // Nothing is copied here. The view that next() returned last points into the old buffer, so it
  // must no longer be in use.
  escaped_ = std::make_unique_for_overwrite<char[]>(piece_ + json::kEscapeSlack);
}

std::optional<std::string_view> EscapedSource::more_input() {
  if (file_) return file_->next(std::span<char>(read_buffer_.get(), piece_));
  // The text is handed out once. After that an empty view means the input has ended. An empty text
  // therefore ends the input at once.
  if (text_given_) return std::string_view();
  text_given_ = true;
  return std::string_view(text_);
}

// Fills the buffer with escaped bytes until it holds piece_ of them, taking more input as needed.
// The last piece may be shorter, and once the input has ended it returns an empty view. It returns
// none if a read fails.
std::optional<std::string_view> EscapedSource::next() {
  std::size_t written = 0;
  while (written < piece_) {
    if (pending_.empty()) {
      if (input_ended_) break;
      const auto input = more_input();
      if (!input) return std::nullopt;
      if (input->empty()) {
        input_ended_ = true;
        break;
      }
      pending_ = *input;
    }
    // May write a little past the room it is given: the buffer has the slack.
    const json::EscapedPiece piece = json::escape_into(pending_, escaped_.get() + written, piece_ - written);
    pending_.remove_prefix(piece.read);
    written += piece.written;
  }
  given_ += written;
  // Example: the announced length is 10, but the file now escapes to 12 bytes. given_ reaches 12,
  // and the body is refused instead of being sent past its announced length.
  if (given_ > escaped_length_) return std::nullopt;
  return std::string_view(escaped_.get(), written);
}

FileSource::FileSource(registry::FileReread file)
    : file_(std::move(file)), buffer_(std::make_unique_for_overwrite<char[]>(registry::read_sizes::kFirstPiece)) {}

// The view points into buffer_, so it is only valid until the next call or until grow().
std::optional<std::string_view> FileSource::next() { return file_.next(std::span<char>(buffer_.get(), piece_)); }

std::size_t FileSource::growth() const {
  // Unlike the escaping source, growth here is just the extra buffer bytes: a piece of P grows to
  // min(2P, kPiece), which adds that minus P. It is zero at the cap.
  return std::min(2 * piece_, registry::read_sizes::kPiece) - piece_;
}

void FileSource::grow() {
  if (growth() == 0) return;
  piece_ = std::min(2 * piece_, registry::read_sizes::kPiece);
  // The old buffer is dropped without copying, because a plain read leaves nothing pending between
  // calls.
  buffer_ = std::make_unique_for_overwrite<char[]>(piece_);
}

}  // namespace bridge::http
