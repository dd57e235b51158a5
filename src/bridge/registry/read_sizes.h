// The sizes that decide how a registered file is read and answered, in one
// place: they are weighed against each other (a file read whole must fit
// the memory a streamed one is spared; what runs in place must be quick).
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/value.h"

namespace bridge::registry::read_sizes {

// Files from this size on are sent from the opened file a piece at a time:
// a first pass checks, hashes and measures them (unless their hash and
// length are remembered), and the answer reads them again as it is sent.
// Smaller ones are read whole, the quickest way to answer most documents.
// A document read whole holds twice its size until its answer has been
// sent, however slowly its peer reads; one sent from its file holds its
// first small pieces (kFirstStreamedMemory) while its peer keeps it
// waiting. So this is about where the two hold alike: many slow readers of
// mid-size documents cannot fill the budget and keep fresh reads waiting.
inline constexpr std::uint64_t kStreamedFile = 16 * 1024;

// Files from this size on are large: their first pass reads them in the
// largest pieces, an ask of the budget's large lane, which never takes the
// room kept for small asks however many such passes run. A smaller file's
// pass reads it in pieces of kMidPassPiece, a small ask like its answer, so
// that a fresh read of it never queues behind large asks.
inline constexpr std::uint64_t kLargeFile = 1024 * 1024;
inline constexpr std::size_t kMidPassPiece = 64 * 1024;

// Files up to this size are read (and hashed) where the connection runs:
// that costs less than handing the work to the blocking pool and back, and
// small documents are answered fastest that way. So are first passes over
// files short of large whose hash is remembered: without the hashing,
// measuring them is quick.
inline constexpr std::uint64_t kReadInPlace = 64 * 1024;

// The pieces in which a large file is scanned and read again: small enough
// to stay in the processor's cache between the reading or escaping and the
// copy into the socket, and for the allocator to hand out from its heaps
// rather than map afresh (and unmap, stopping every thread) for each answer.
inline constexpr std::size_t kPiece = 120 * 1024;

// A pass over a large file lets other work in after each of these, so that
// a small read queued behind it waits a moment, not until the file is done.
inline constexpr std::uint64_t kPassStep = 1024 * 1024;

// Content read whole from this size on is escaped into its answer while the
// answer is sent, rather than into the answer's body at once.
inline constexpr std::size_t kInsertedContent = 64 * 1024;

// An answer sent from its file starts with pieces this small, and lets them
// grow (doubling, up to kPiece) only while its peer takes each piece at
// once: a peer that reads slowly, or only pretends to read, holds little
// while it waits, so that many of them cannot keep fresh reads from room.
// (The server lets a socket hold less than this beyond its peer's window.)
inline constexpr std::size_t kFirstPiece = 8 * 1024;

// What an answer sent from its file holds with pieces of `piece` bytes: a
// piece read and a piece escaped.
inline constexpr std::size_t streamed_memory(std::size_t piece) { return 2 * piece + json::kEscapeSlack; }

// What it holds at first, and at most; a first pass over the file holds
// its piece read beside the answer's first pieces.
inline constexpr std::size_t kFirstStreamedMemory = streamed_memory(kFirstPiece);
inline constexpr std::size_t kStreamedMemory = streamed_memory(kPiece);
inline constexpr std::size_t pass_piece(std::uint64_t size) { return size < kLargeFile ? kMidPassPiece : kPiece; }
inline constexpr std::size_t pass_memory(std::uint64_t size) { return pass_piece(size) + kFirstStreamedMemory; }
static_assert(pass_memory(kLargeFile) <= kStreamedMemory);

// What a file read whole holds: once as read, and about once more as the
// body written from it.
inline constexpr std::size_t whole_read_memory(std::uint64_t size) { return static_cast<std::size_t>(2 * size); }

}  // namespace bridge::registry::read_sizes
