// The sizes that bound what the bridge's HTTP side holds in memory, in one
// place: the budget of memory in flight and its parts, the reads that
// bodies grow by, what a socket holds beyond its peer's window, and the
// limit of a body read for a handler. They are weighed against each other
// and against the sizes in which documents are read and answered
// (bridge/registry/read_sizes.h, checked where documents reserve their
// memory: bridge/http/document_answers.cpp). The transport reaches this
// header too, so it includes nothing of the application's.
#pragma once

#include <cstddef>

namespace bridge::http {

// What the answers and request bodies in flight may hold in memory, all
// connections of the process together. Large documents go out a piece at a
// time (a quarter of a mebibyte each at most, a few dozen kilobytes while
// their readers keep them waiting), so this lets at least a thousand of
// them, or a hundred bodies of the largest size, be in flight at once: far
// more than a desktop's browser tabs ask for, while a flood of clients that
// read slowly or not at all waits for room instead of growing the bridge
// without end (which got it killed inside a memory-limited group).
inline constexpr std::size_t kInFlightBudget = 256 * 1024 * 1024;

// The share of that budget kept for small asks (kSmallAsk bytes at most: a
// small document read whole, a read of any document short of a mebibyte,
// an image, a status, a small save or a registration), which never wait
// behind large ones: hundreds of them fit
// in it at once even at their largest, and thousands as most are.
inline constexpr std::size_t kSmallShare = 32 * 1024 * 1024;
inline constexpr std::size_t kSmallAsk = 128 * 1024;

// The room of that budget for the bodies of strangers (registrations, which
// prove themselves only once read, and bodies to a token nobody holds), all
// they may hold together: room for eight of the largest at once, far more
// than registrations as `url` sends them need (a few hundred bytes, taken
// as they arrive with their head), while strangers that hold unfinished
// bodies open take nothing from answers and token holders. Request heads
// larger than kHeadAllowance hold their memory here too: before a head is
// read, nobody has proved anything.
inline constexpr std::size_t kStrangerRoom = 16 * 1024 * 1024;

// What a request head may hold without asking the budget: a request of
// `url`, or of a browser with its cookies. Every open connection may hold
// this much, so it is part of what a connection costs (kConnectionLimit in
// bridge/http/transport/server.h).
inline constexpr std::size_t kHeadAllowance = 8 * 1024;

// Request bodies that a handler reads are limited to 2 MiB.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// What one read asks of the socket: at first, and at most. A body's share
// of the budget grows by the read about to be made.
inline constexpr std::size_t kFirstReadSize = 1024;
inline constexpr std::size_t kReadSize = 64 * 1024;

// What a connection's socket holds at most beyond what its peer's window
// takes (one write may pass it by a packet). Smaller than the first piece of
// a large answer, so that a peer whose window is closed fails the second.
inline constexpr std::size_t kUnsentLimit = 4 * 1024;

static_assert(kSmallShare + kStrangerRoom <= kInFlightBudget);
static_assert(8 * kBodyLimit <= kStrangerRoom);

}  // namespace bridge::http
