#include "bridge/http/byte_budget.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::http {

namespace asio = boost::asio;

ByteBudget::Reservation& ByteBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
    lane_ = other.lane_;
  }
  return *this;
}

void ByteBudget::Reservation::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_, lane_);
  bytes_ = 0;
  budget_.reset();
}

void ByteBudget::Reservation::shrink_to(std::size_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes, lane_);
  bytes_ = bytes;
}

bool ByteBudget::Reservation::try_grow(std::size_t more, std::size_t spare) {
  // The budget outlives the call even when the growth replaces this reservation.
  const std::shared_ptr<ByteBudget> budget = budget_;
  return budget && budget->try_grow(*this, more, spare);
}

std::shared_ptr<ByteBudget> ByteBudget::create(std::size_t capacity, std::size_t small_share, std::size_t small_ask,
                                               std::size_t stranger_room) {
  return std::shared_ptr<ByteBudget>(new ByteBudget(capacity, small_share, small_ask, stranger_room));
}

std::size_t ByteBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t ByteBudget::reserved_by_strangers() const {
  std::lock_guard lock(mutex_);
  return reserved_stranger_;
}

ByteBudget::Reservation ByteBudget::for_stranger() {
  if (stranger_room_ == 0) return Reservation();
  return Reservation(shared_from_this(), 0, Lane::Stranger);
}

bool ByteBudget::fits_locked(Lane lane, std::size_t bytes, std::size_t spare) const {
  // Each side is a difference of counts that never pass their limits, and
  // the sum of two sizes in memory: neither overflows. Strangers' room and
  // the rest never take from each other.
  if (lane == Lane::Stranger) return stranger_room_ - reserved_stranger_ >= bytes + spare;
  if (lane_limit(Lane::Small) - (reserved_ - reserved_stranger_) < bytes + spare) return false;
  return lane == Lane::Small || lane_limit(Lane::Large) - reserved_large_ >= bytes + spare;
}

void ByteBudget::count_locked(Lane lane, std::size_t bytes) {
  reserved_ += bytes;
  if (lane == Lane::Large) reserved_large_ += bytes;
  if (lane == Lane::Stranger) reserved_stranger_ += bytes;
}

std::optional<ByteBudget::Reservation> ByteBudget::try_reserve(std::size_t bytes) {
  const Lane lane = lane_of(bytes);
  return try_reserve_in(lane, std::min(bytes, lane_limit(lane)));
}

std::optional<ByteBudget::Reservation> ByteBudget::try_reserve_in(Lane lane, std::size_t bytes, std::size_t spare) {
  if (bytes == 0) return Reservation(shared_from_this(), 0, lane);
  {
    std::lock_guard lock(mutex_);
    if (!waiters(lane).empty() || !fits_locked(lane, bytes, spare)) return std::nullopt;
    count_locked(lane, bytes);
  }
  return Reservation(shared_from_this(), bytes, lane);
}

asio::awaitable<ByteBudget::Reservation> ByteBudget::reserve(std::size_t bytes) {
  const Lane lane = lane_of(bytes);
  auto held = co_await reserve_in(lane, std::min(bytes, lane_limit(lane)), Clock::time_point::max());
  co_return std::move(*held);
}

asio::awaitable<std::optional<ByteBudget::Reservation>> ByteBudget::reserve_in(Lane lane, std::size_t bytes,
                                                                              Clock::time_point deadline) {
  const std::shared_ptr<ByteBudget> self = shared_from_this();  // alive while the caller waits
  if (auto at_once = try_reserve_in(lane, bytes)) co_return std::move(at_once);

  // The wait is a timer: the grant (from whichever thread gives room back)
  // stops it early on the caller's executor, the deadline ends it. The
  // pending timer also keeps the caller's executor busy, so that its run()
  // does not return while the coroutine waits here.
  struct Wait {
    explicit Wait(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;  // touched on the caller's executor only
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<Wait>(executor);
  wait->timer.expires_at(deadline);
  const std::uint64_t id = enqueue(lane, bytes, [wait, executor] {
    asio::post(executor, [wait] {
      wait->granted = true;
      wait->timer.cancel();
    });
  });
  for (;;) {
    auto [ec] = co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait->granted) break;
    if (ec) continue;  // only the grant stops the timer, and it says so first
    if (withdraw(lane, id)) co_return std::nullopt;
    // Granted just now: the grant's word is on its way.
    wait->timer.expires_at(Clock::time_point::max());
  }
  // The bytes were counted when the wait was granted.
  co_return Reservation(self, bytes, lane);
}

ByteBudget::Growth ByteBudget::growth_of(const Reservation& held, std::size_t more) const {
  const std::size_t total = held.bytes_ + more;
  if (!held.budget_) {
    const Lane lane = lane_of(more);
    return Growth{lane, std::min(more, lane_limit(lane)), true};
  }
  const Lane lane = held.lane_ == Lane::Small ? lane_of(total) : held.lane_;
  if (lane == held.lane_) {
    return Growth{lane, std::min(more, lane_limit(lane) - std::min(held.bytes_, lane_limit(lane))), false};
  }
  // Into the large lane: the new size is asked for there, and only then is
  // the small share let go.
  return Growth{Lane::Large, std::min(total, lane_limit(Lane::Large)), true};
}

void ByteBudget::apply(Reservation& held, Growth growth, Reservation got) {
  if (growth.moves) {
    held = std::move(got);
  } else {
    held.bytes_ += std::exchange(got.bytes_, 0);
  }
}

asio::awaitable<bool> ByteBudget::grow_until(Reservation& held, std::size_t more, Clock::time_point deadline) {
  const Growth growth = growth_of(held, more);
  auto got = co_await reserve_in(growth.lane, growth.bytes, deadline);
  if (!got) co_return false;
  apply(held, growth, std::move(*got));
  co_return true;
}

bool ByteBudget::try_grow(Reservation& held, std::size_t more, std::size_t spare) {
  const Growth growth = growth_of(held, more);
  auto got = try_reserve_in(growth.lane, growth.bytes, spare);
  if (!got) return false;
  apply(held, growth, std::move(*got));
  return true;
}

std::uint64_t ByteBudget::enqueue(Lane lane, std::size_t bytes, std::move_only_function<void()> grant) {
  std::vector<std::move_only_function<void()>> granted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
    waiters(lane).push_back(Waiter{id, bytes, std::move(grant)});
    // Room may have come back between the try and the queueing.
    granted = take_granted_locked();
  }
  for (auto& resume : granted) resume();
  return id;
}

bool ByteBudget::withdraw(Lane lane, std::uint64_t id) {
  std::vector<std::move_only_function<void()>> granted;
  bool withdrawn = false;
  {
    std::lock_guard lock(mutex_);
    auto& queue = waiters(lane);
    auto it = std::find_if(queue.begin(), queue.end(), [id](const Waiter& w) { return w.id == id; });
    if (it != queue.end()) {
      queue.erase(it);
      withdrawn = true;
      // An ask that gave up may have held up smaller ones behind it.
      granted = take_granted_locked();
    }
  }
  for (auto& resume : granted) resume();
  return withdrawn;
}

void ByteBudget::give_back(std::size_t bytes, Lane lane) {
  std::vector<std::move_only_function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    if (lane == Lane::Large) reserved_large_ -= bytes;
    if (lane == Lane::Stranger) reserved_stranger_ -= bytes;
    granted = take_granted_locked();
  }
  for (auto& resume : granted) resume();
}

std::vector<std::move_only_function<void()>> ByteBudget::take_granted_locked() {
  std::vector<std::move_only_function<void()>> granted;
  for (const Lane lane : {Lane::Small, Lane::Large, Lane::Stranger}) {
    auto& queue = waiters(lane);
    while (!queue.empty() && fits_locked(lane, queue.front().bytes)) {
      count_locked(lane, queue.front().bytes);
      granted.push_back(std::move(queue.front().grant));
      queue.pop_front();
    }
  }
  return granted;
}

}  // namespace bridge::http
