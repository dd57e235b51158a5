// A fixed allowance of bytes that work in flight reserves before it holds
// them in memory, shared by every connection of the process.
//
// The answers and request bodies of the bridge are held while a client
// sends or reads them, and clients choose how many arrive at once and how
// slowly they go. Each reserves its bytes first and gives them back when it
// is done; an ask that does not fit waits, in the order of asking, until
// earlier work gives bytes back. A connection that waits neither reads nor
// allocates, so the memory held stays bounded whatever clients do.
//
//   auto held = co_await budget->reserve(bytes);  // on any executor
//   ... use the memory ...
//   // `held` gives the bytes back when it goes
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bridge::http {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // Bytes reserved for one use, given back when it goes (or on release()).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    std::size_t bytes() const { return bytes_; }
    void release();

   private:
    friend class ByteBudget;
    Reservation(std::shared_ptr<ByteBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<ByteBudget> budget_;
    std::size_t bytes_ = 0;
  };

  static std::shared_ptr<ByteBudget> create(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }
  // What is reserved now, all uses together.
  std::size_t reserved() const;

  // At once, when the bytes fit and nobody waits for room.
  std::optional<Reservation> try_reserve(std::size_t bytes);

  // Completes, on the caller's executor, once the bytes are reserved. Asks
  // are granted in the order they were made, so a large one is not passed
  // over for ever by small ones; an ask larger than the whole budget takes
  // the whole budget. Safe to call from any thread.
  boost::asio::awaitable<Reservation> reserve(std::size_t bytes);

 private:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}

  struct Waiter {
    std::size_t bytes = 0;
    std::move_only_function<void()> grant;  // resumes the waiting coroutine on its executor
  };

  void enqueue(std::size_t bytes, std::move_only_function<void()> grant);
  void give_back(std::size_t bytes);
  // Grants the waiters at the front that fit now; their grants run after
  // the lock is let go.
  std::vector<std::move_only_function<void()>> take_granted_locked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;     // guarded by mutex_
  std::deque<Waiter> waiters_;  // guarded by mutex_
};

}  // namespace bridge::http
