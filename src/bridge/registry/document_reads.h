// Reading a registered document for an answer, composed once: a read, a
// save's answer and a status all go through it, whoever runs it. A read is
// made of steps that each take a bounded time, so that the HTTP layer can
// make a large file's steps on the blocking pool and let other work in
// between them, and the registry's own operations simply make them all.
// A content read gives only content, a status read only a status.
//
//   ContentRead read(std::move(opened));
//   ... reserve read.memory() ...
//   while (!read.step()) { ... }
//   auto content = read.content();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/registry/read_sizes.h"
#include "bridge/registry/reads.h"
#include "bridge/registry/registry.h"

namespace bridge::registry {

// A document too large to hold whole: everything but its content, which is
// read again from the opened file as the answer is sent.
struct StreamedContent {
  DocumentSnapshot snapshot;  // its content empty
  std::uint64_t escaped_length = 0;  // of the content written into a JSON string
  FileReread content;
};

// What a read comes to: the document read whole, or streamed.
using DocumentContent = std::variant<DocumentSnapshot, StreamedContent>;

// The state of a pass over a file, a step at a time (made only for a pass).
class DocumentPass;

// What a content read and a status read share. Each is made of steps that
// each take a bounded time, so that the HTTP layer can make a large file's
// steps on the blocking pool and let other work in between them. A read
// stays where it was made: its pass keeps a reference to the document.
class ReadSteps {
 public:
  ReadSteps(const ReadSteps&) = delete;
  ReadSteps& operator=(const ReadSteps&) = delete;

  // The memory the read and the answer made of it hold at most: to be
  // reserved before the first step.
  std::size_t memory() const { return memory_; }
  // What the answer made of it holds at first, once the read is done: the
  // reservation may shrink to it (an answer sent from its file starts with
  // small pieces, and its first pass is over).
  std::size_t answer_memory() const { return answer_memory_ != 0 ? answer_memory_ : memory_; }
  // Whether every step is quick enough to make where the connection runs.
  bool in_place() const { return in_place_; }
  // Whether its steps are a pass over a large file, long work for the
  // blocking pool.
  bool large_pass() const { return !in_place_ && !done_ && document_.size() >= read_sizes::kLargeFile; }

 protected:
  explicit ReadSteps(OpenedDocument document);
  ~ReadSteps();

  // The next step of the pass over the document, in pieces of `piece`
  // bytes, measured as a JSON string when `measure`; true once done.
  bool pass_step(std::size_t piece, bool measure);

  // Small enough to live in the frame of the coroutine that reads: what a
  // pass needs is made only for a pass, and a failure only when there is one.
  OpenedDocument document_;
  std::size_t memory_ = 0;
  std::size_t answer_memory_ = 0;  // 0: memory_
  bool in_place_ = true;
  bool done_ = false;
  std::unique_ptr<RegistryError> failure_;
  std::unique_ptr<DocumentPass> pass_;
};

// A document read for its content: for a read or a save's answer. Small
// files are read whole; large ones are checked, hashed and measured by a
// pass, and streamed from the opened file as the answer is sent.
class ContentRead : public ReadSteps {
 public:
  explicit ContentRead(OpenedDocument document);

  // Makes the next step, which reads at most read_sizes::kPassStep bytes;
  // true once the read is done (or has failed).
  bool step();

  // Once done: what was read.
  RegistryResult<DocumentContent> content();

 private:
  enum class Way { Known, Whole, Pass };
  Way way_ = Way::Known;  // a whole read puts its content and hash in document_.snapshot
};

// A document read for its status: its hash, remembered or made by a pass
// that holds no more than a piece of the file.
class StatusRead : public ReadSteps {
 public:
  explicit StatusRead(OpenedDocument document);

  bool step();

  // Once done: the status of the document, ready with its hash.
  RegistryResult<DocumentStatus> status();

 private:
  std::size_t piece_ = read_sizes::kPiece;
};

// The whole read of a document, made here and now, its content held whole
// however large: the registry's own read, save and status.
RegistryResult<DocumentSnapshot> read_to_end(OpenedDocument document);
RegistryResult<DocumentStatus> status_of(OpenedDocument document);

}  // namespace bridge::registry
