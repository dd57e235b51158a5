// The threads on which handlers read, hash and save registered files, away
// from the threads that serve connections: a large file read or hashed
// there would hold up every other connection of that thread meanwhile.
//
//   auto hash = co_await bridge::http::run_blocking(pool, [&] { return hash_file(fd); });
//
// A pool thread still touches the caller's context for a moment after the
// caller has resumed (handing the result over wakes that context's thread),
// and a server's contexts may be destroyed as soon as the server has ended.
// So every hop is counted, and the count drops only once the pool thread has
// let go of the caller entirely: a server ends once its count is zero.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace bridge::http {

// The process's pool, made on first use and kept for the life of the process.
boost::asio::any_io_executor blocking_pool_executor();

// A pool as one server uses it: the hops it made that have not yet let go.
struct BlockingPool {
  explicit BlockingPool(boost::asio::any_io_executor executor_in)
      : executor(std::move(executor_in)), in_flight(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // Whether every hop has handed its result over and let go of its caller.
  bool idle() const { return in_flight->load(std::memory_order_acquire) == 0; }

  boost::asio::any_io_executor executor;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
};

// A coroutine's wait for work done on another thread, counted in a pool's
// hops. It keeps the coroutine's context running meanwhile (its thread may
// have nothing else to do), and complete() hands the result over on that
// context and then lets go of it: the count drops last.
template <class Handler>
class PendingResult {
 public:
  PendingResult(Handler handler, std::shared_ptr<std::atomic<std::size_t>> in_flight)
      : caller_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)),
        in_flight_(std::move(in_flight)) {
    in_flight_->fetch_add(1, std::memory_order_relaxed);
  }
  PendingResult(const PendingResult&) = delete;
  PendingResult& operator=(const PendingResult&) = delete;
  ~PendingResult() {
    // Never completed (the work could not even start): nobody waits any
    // more, but the count must not stay up.
    if (in_flight_) in_flight_->fetch_sub(1, std::memory_order_release);
  }

  // Once only, from any thread.
  template <class... Args>
  void complete(Args... args) {
    boost::asio::post(*caller_, [handler = std::move(*handler_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    handler_.reset();
    caller_.reset();
    // The last touch: from here the caller's context may go.
    std::exchange(in_flight_, nullptr)->fetch_sub(1, std::memory_order_release);
  }

 private:
  using Caller = decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                              boost::asio::execution::outstanding_work.tracked));
  std::optional<Caller> caller_;
  std::optional<Handler> handler_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
};

// Runs the coroutine `work` on the pool and resumes the caller on its own
// executor with its result (or its exception).
template <class T>
boost::asio::awaitable<T> run_on_pool(const BlockingPool& pool, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
      [](auto handler, asio::any_io_executor executor, std::shared_ptr<std::atomic<std::size_t>> in_flight,
         asio::awaitable<T> work) {
        auto pending = std::make_unique<PendingResult<decltype(handler)>>(std::move(handler), std::move(in_flight));
        // The completion has no executor of its own, so it runs on the pool
        // thread that finished `work`.
        asio::co_spawn(std::move(executor), std::move(work),
                       [pending = std::move(pending)](std::exception_ptr failure, T result) mutable {
                         pending->complete(failure, std::move(result));
                       });
      },
      asio::use_awaitable, pool.executor, pool.in_flight, std::move(work));
}

namespace detail {
template <class Work>
auto call_in_coroutine(Work work) -> boost::asio::awaitable<decltype(work())> {
  co_return work();
}
}  // namespace detail

// Runs `work` on the pool and resumes the caller with its result. `work`
// runs to its end there: long work is better split into steps that let the
// pool's other work in between (see run_on_pool).
template <class Work>
auto run_blocking(const BlockingPool& pool, Work work) -> boost::asio::awaitable<decltype(work())> {
  return run_on_pool(pool, detail::call_in_coroutine(std::move(work)));
}

}  // namespace bridge::http
