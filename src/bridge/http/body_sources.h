// The sources of the bodies that the server sends a piece at a time: a text
// escaped for JSON while it is sent (from memory, or read again from its
// file), and a file's bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/http/response.h"
#include "bridge/registry/read_sizes.h"
#include "bridge/registry/reads.h"
#include "json/value.h"

namespace bridge::http {

// A source gives its bytes in pieces of registry::read_sizes::kPiece at
// most. One that reads its file again starts with pieces of
// read_sizes::kFirstPiece; escaping them, it holds read_sizes::streamed_memory
// of its piece, else the piece.

// A text written into a JSON string (without its quotation marks) while it
// is sent: a text held in memory, or the bytes of a file read again.
class EscapedSource final : public BodySource {
 public:
  // `escaped_length` is json::escaped_length of the whole text.
  EscapedSource(std::string text, std::uint64_t escaped_length);
  EscapedSource(registry::FileReread file, std::uint64_t escaped_length);

  std::uint64_t length() const override { return escaped_length_; }
  std::optional<std::string_view> next() override;
  std::size_t growth() const override;
  void grow() override;

 private:
  // The next raw bytes to escape; empty at the end.
  std::optional<std::string_view> more_input();

  std::string text_;
  bool text_given_ = false;
  std::optional<registry::FileReread> file_;
  std::unique_ptr<char[]> read_buffer_;
  std::unique_ptr<char[]> escaped_;
  std::string_view pending_;
  bool input_ended_ = false;
  std::uint64_t escaped_length_ = 0;
  std::uint64_t given_ = 0;
  std::size_t piece_ = registry::read_sizes::kPiece;
};

// A file's bytes as they are, read again a piece at a time.
class FileSource final : public BodySource {
 public:
  explicit FileSource(registry::FileReread file);

  std::uint64_t length() const override { return file_.length(); }
  std::optional<std::string_view> next() override;
  std::size_t growth() const override;
  void grow() override;

 private:
  registry::FileReread file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t piece_ = registry::read_sizes::kFirstPiece;
};

}  // namespace bridge::http
