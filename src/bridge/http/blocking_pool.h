// The threads on which handlers read, hash and save registered files, away
// from the threads that serve connections: a large file read or hashed
// there would hold up every other connection of that thread meanwhile.
//
//   auto hash = co_await bridge::http::run_blocking(executor, [&] { return hash_file(fd); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace bridge::http {

// The process's pool, made on first use and kept for the life of the process.
boost::asio::any_io_executor blocking_pool_executor();

// Runs `work` on `executor` and resumes the caller on its own executor with
// its result. `work` runs to its end there: long work is better split into
// steps that let the pool's other work in between.
template <class Work>
auto run_blocking(boost::asio::any_io_executor executor, Work work)
    -> boost::asio::awaitable<decltype(work())> {
  using Result = decltype(work());
  co_return co_await boost::asio::co_spawn(
      std::move(executor), [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace bridge::http
