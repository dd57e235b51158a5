// The allocator keeps the memory of large answers and request bodies (a
// document read whole, its escaped body, a save's body) for reuse, which
// after a burst of them can hold far more than the bridge needs while idle.
// Once they have stopped for a couple of seconds it is asked to give it back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>

namespace bridge::http {

// Answers and bodies from this size on have their memory handed back to the
// system a little later.
inline constexpr std::size_t kLargeHeld = 1024 * 1024;

// Notes a large answer just sent or a large body just let go; the memory
// goes back once such work has stopped for a moment. The wait runs on
// `executor`.
void release_memory_soon(const boost::asio::any_io_executor& executor);

// How often the memory has been handed back so far in this process: what
// tests can see of it, as the allocator's pages cannot be seen.
std::uint64_t memory_releases();

}  // namespace bridge::http
