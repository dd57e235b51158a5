// The allocator keeps the memory of large answers (a document read whole,
// its escaped body) for reuse, which after a burst of reads of large
// documents can hold far more than the bridge needs while idle. Once large
// answers have stopped for a couple of seconds it is asked to give it back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace bridge::http {

// Answers from this size on have their memory handed back to the system a
// little later.
inline constexpr std::size_t kLargeAnswer = 1024 * 1024;

// Notes a large answer just sent; the memory goes back once such answers
// have stopped for a moment. The wait runs on `executor`.
void release_memory_soon(const boost::asio::any_io_executor& executor);

}  // namespace bridge::http
