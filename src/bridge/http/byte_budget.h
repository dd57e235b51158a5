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
// Asks come in lanes. Small asks (up to the size the budget is created
// with: a document read whole, an image, a status, a save, a registration)
// have a share of the budget that large ones never take, and they never
// queue behind a large ask: however many slow readers of large documents
// fill the rest, a small request is served at once. The share only keeps
// large asks out; small asks may fill the whole budget (all but the
// strangers' room below), and beyond it they wait like any other: their
// number is what clients choose, so the budget bounds them too. The bodies
// of senders who have proved nothing (strangers) grow in a room of their
// own, which is all they may hold.
//
//   auto held = co_await budget->reserve(bytes);  // on any executor
//   ... use the memory ...
//   // `held` gives the bytes back when it goes
//
// A waiting coroutine is resumed on its own executor, which must not run
// two of its handlers at once (an io_context run by one thread, say).
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  using Clock = std::chrono::steady_clock;

  enum class Lane { Small, Large, Stranger };

  // Bytes reserved for one use, given back when it goes (or on release()).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)), lane_(other.lane_) {}
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    std::size_t bytes() const { return bytes_; }
    Lane lane() const { return lane_; }
    void release();
    // Gives back what it holds beyond `bytes` (it stays in its lane).
    void shrink_to(std::size_t bytes);
    // ByteBudget::try_grow on the budget it came from; false when none.
    bool try_grow(std::size_t more, std::size_t spare);

   private:
    friend class ByteBudget;
    Reservation(std::shared_ptr<ByteBudget> budget, std::size_t bytes, Lane lane)
        : budget_(std::move(budget)), bytes_(bytes), lane_(lane) {}
    std::shared_ptr<ByteBudget> budget_;
    std::size_t bytes_ = 0;
    Lane lane_ = Lane::Small;
  };

  // `capacity` bytes in all. Asks of at most `small_ask` bytes are small,
  // and `small_share` of the capacity is theirs alone. Without a share,
  // every ask is large: one lane, in the order of asking. `stranger_room`
  // of the capacity is strangers' bodies' alone, and all they may hold;
  // without a room they are charged like any other ask.
  static std::shared_ptr<ByteBudget> create(std::size_t capacity, std::size_t small_share = 0,
                                            std::size_t small_ask = 0, std::size_t stranger_room = 0);

  // What is reserved now, all uses together.
  std::size_t reserved() const;
  // What strangers' bodies hold of their room now.
  std::size_t reserved_by_strangers() const;
  Lane lane_of(std::size_t bytes) const { return bytes <= small_ask_ ? Lane::Small : Lane::Large; }

  // At once, when the bytes fit and nobody of the ask's lane waits for room.
  std::optional<Reservation> try_reserve(std::size_t bytes);

  // Completes, on the caller's executor, once the bytes are reserved. Asks
  // of one lane are granted in the order they were made, so a large one is
  // not passed over for ever by smaller ones; a large ask beyond all that
  // large asks may hold takes all of it. Safe to call from any thread.
  boost::asio::awaitable<Reservation> reserve(std::size_t bytes);

  // Grows `held` by `more` bytes, waiting for them at most until `deadline`,
  // as an ask of its new size would: a small reservation that grows past
  // the small asks moves to the large lane (a stranger's stays in its
  // room, whatever its size). False when the time ran out
  // first; `held` is then as it was.
  boost::asio::awaitable<bool> grow_until(Reservation& held, std::size_t more, Clock::time_point deadline);
  // The same at once, and only while `spare` bytes of its lane stay free
  // beside it: false when they would not (or someone of its lane waits).
  bool try_grow(Reservation& held, std::size_t more, std::size_t spare);

  // Nothing yet, for a stranger's body to grow in strangers' room (without
  // a room: as any reservation that starts empty grows).
  Reservation for_stranger();

 private:
  ByteBudget(std::size_t capacity, std::size_t small_share, std::size_t small_ask, std::size_t stranger_room)
      : capacity_(capacity),
        small_share_(std::min(small_share, capacity)),
        small_ask_(small_ask),
        stranger_room_(std::min(stranger_room, capacity - small_share_)) {}

  struct Waiter {
    std::uint64_t id = 0;
    std::size_t bytes = 0;
    std::move_only_function<void()> grant;  // resumes the waiting coroutine on its executor
  };

  // The most that asks of the lane may hold together.
  std::size_t lane_limit(Lane lane) const {
    switch (lane) {
      case Lane::Small:
        return capacity_ - stranger_room_;
      case Lane::Large:
        return capacity_ - stranger_room_ - small_share_;
      case Lane::Stranger:
        break;
    }
    return stranger_room_;
  }
  bool fits_locked(Lane lane, std::size_t bytes, std::size_t spare = 0) const;
  void count_locked(Lane lane, std::size_t bytes);
  std::deque<Waiter>& waiters(Lane lane) {
    return lane == Lane::Small ? small_waiters_ : lane == Lane::Large ? large_waiters_ : stranger_waiters_;
  }
  std::optional<Reservation> try_reserve_in(Lane lane, std::size_t bytes, std::size_t spare = 0);
  // How `held` grows by `more`: the ask to make in its lane, or (`moves`)
  // the ask of its whole new size in the large lane that replaces it.
  struct Growth {
    Lane lane = Lane::Small;
    std::size_t bytes = 0;
    bool moves = false;
  };
  Growth growth_of(const Reservation& held, std::size_t more) const;
  static void apply(Reservation& held, Growth growth, Reservation got);
  boost::asio::awaitable<std::optional<Reservation>> reserve_in(Lane lane, std::size_t bytes,
                                                                Clock::time_point deadline);
  // Queues an ask (which may be granted at once); its id.
  std::uint64_t enqueue(Lane lane, std::size_t bytes, std::move_only_function<void()> grant);
  // Takes a queued ask back; false when it has been granted already.
  bool withdraw(Lane lane, std::uint64_t id);
  void give_back(std::size_t bytes, Lane lane);
  // Grants the waiters at the front of each lane that fit now, small ones
  // first; their grants run after the lock is let go.
  std::vector<std::move_only_function<void()>> take_granted_locked();

  const std::size_t capacity_;
  const std::size_t small_share_;
  const std::size_t small_ask_;
  const std::size_t stranger_room_;
  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;           // guarded by mutex_: every lane
  std::size_t reserved_large_ = 0;     // guarded by mutex_
  std::size_t reserved_stranger_ = 0;  // guarded by mutex_
  std::uint64_t next_id_ = 0;       // guarded by mutex_
  std::deque<Waiter> small_waiters_;  // guarded by mutex_
  std::deque<Waiter> large_waiters_;  // guarded by mutex_
  std::deque<Waiter> stranger_waiters_;  // guarded by mutex_
};

}  // namespace bridge::http
