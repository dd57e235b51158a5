#include "bridge/http/byte_budget.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::http {

namespace asio = boost::asio;

ByteBudget::Reservation& ByteBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Reservation::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
  budget_.reset();
}

std::shared_ptr<ByteBudget> ByteBudget::create(std::size_t capacity) {
  return std::shared_ptr<ByteBudget>(new ByteBudget(capacity));
}

std::size_t ByteBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::optional<ByteBudget::Reservation> ByteBudget::try_reserve(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || capacity_ - reserved_ < bytes) return std::nullopt;
    reserved_ += bytes;
  }
  return Reservation(shared_from_this(), bytes);
}

asio::awaitable<ByteBudget::Reservation> ByteBudget::reserve(std::size_t bytes) {
  const std::shared_ptr<ByteBudget> self = shared_from_this();  // alive while the caller waits
  bytes = std::min(bytes, capacity_);
  if (auto at_once = try_reserve(bytes)) co_return std::move(*at_once);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, bytes](auto handler) {
        // The wait keeps the caller's executor busy, so that its run() does
        // not return while the coroutine waits here rather than there.
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        enqueue(bytes, [handler = std::move(handler), executor = std::move(executor)]() mutable {
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
  // The bytes were counted when the wait was granted.
  co_return Reservation(self, bytes);
}

void ByteBudget::enqueue(std::size_t bytes, std::move_only_function<void()> grant) {
  std::vector<std::move_only_function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(Waiter{bytes, std::move(grant)});
    // Room may have come back between the try and the queueing.
    granted = take_granted_locked();
  }
  for (auto& resume : granted) resume();
}

void ByteBudget::give_back(std::size_t bytes) {
  std::vector<std::move_only_function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    granted = take_granted_locked();
  }
  for (auto& resume : granted) resume();
}

std::vector<std::move_only_function<void()>> ByteBudget::take_granted_locked() {
  std::vector<std::move_only_function<void()>> granted;
  while (!waiters_.empty() && capacity_ - reserved_ >= waiters_.front().bytes) {
    reserved_ += waiters_.front().bytes;
    granted.push_back(std::move(waiters_.front().grant));
    waiters_.pop_front();
  }
  return granted;
}

}  // namespace bridge::http
