// The budget of memory in flight: room is granted in the order it was asked
// for, to coroutines on any executor, and given back when a reservation goes.
#include "bridge/http/byte_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using bridge::http::ByteBudget;

// A coroutine that asks for `bytes` and keeps what it gets in `held`,
// noting in `order` when it got it.
void ask(asio::io_context& context, const std::shared_ptr<ByteBudget>& budget, std::size_t bytes,
         std::optional<ByteBudget::Reservation>& held, std::vector<std::string>& order, std::string name) {
  asio::co_spawn(
      context,
      [&, budget, bytes, name]() -> asio::awaitable<void> {
        held = co_await budget->reserve(bytes);
        order.push_back(name);
      },
      asio::detached);
}

TEST(ByteBudget, AsksAreGrantedInTheirOrderAsRoomComesBack) {
  asio::io_context context;
  auto budget = ByteBudget::create(10);
  std::vector<std::string> order;
  std::optional<ByteBudget::Reservation> first, large, small;
  ask(context, budget, 8, first, order, "first");
  context.run();
  ask(context, budget, 5, large, order, "large");
  // Would fit now, but waits behind the larger ask made before it.
  ask(context, budget, 1, small, order, "small");
  context.restart();
  context.poll();  // (run() would wait: the waiters keep the context busy)
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  EXPECT_EQ(budget->reserved(), 8u);
  EXPECT_FALSE(budget->try_reserve(1));

  first.reset();  // gives the 8 bytes back
  context.restart();
  context.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "large", "small"}));
  EXPECT_EQ(budget->reserved(), 6u);
  large.reset();
  small.reset();
  EXPECT_EQ(budget->reserved(), 0u);
}

TEST(ByteBudget, AnAskLargerThanTheBudgetTakesAllOfIt) {
  auto budget = ByteBudget::create(10);
  auto all = budget->try_reserve(100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->bytes(), 10u);
  EXPECT_FALSE(budget->try_reserve(1));
  all->release();
  EXPECT_TRUE(budget->try_reserve(10));
}

// A coroutine waiting on one thread's context is resumed there when another
// thread gives room back.
TEST(ByteBudget, AWaiterResumesOnItsOwnExecutor) {
  auto budget = ByteBudget::create(4);
  auto held = budget->try_reserve(4);
  asio::io_context waiting_context;
  std::thread::id resumed_on;
  bool granted = false;
  asio::co_spawn(
      waiting_context,
      [&]() -> asio::awaitable<void> {
        auto got = co_await budget->reserve(3);
        resumed_on = std::this_thread::get_id();
        granted = got.bytes() == 3;
      },
      asio::detached);
  std::thread waiter([&] { waiting_context.run(); });
  const std::thread::id waiter_id = waiter.get_id();
  std::thread([&] { held.reset(); }).join();
  waiter.join();  // run() ends once the coroutine has ended
  EXPECT_TRUE(granted);
  EXPECT_EQ(resumed_on, waiter_id);
  EXPECT_EQ(budget->reserved(), 0u);
}

// Small asks have a share of their own and never queue behind a large ask,
// whatever the large ones hold or wait for; large asks never take that
// share; both lanes together never pass the capacity.
TEST(ByteBudget, SmallAsksNeverWaitBehindLargeOnes) {
  asio::io_context context;
  auto budget = ByteBudget::create(100, 20, 10);
  std::vector<std::string> order;
  auto large = budget->try_reserve(500);  // all that large asks may hold
  ASSERT_TRUE(large);
  EXPECT_EQ(large->bytes(), 80u);
  EXPECT_EQ(large->lane(), ByteBudget::Lane::Large);
  EXPECT_FALSE(budget->try_reserve(11));
  std::optional<ByteBudget::Reservation> waiting_large, small, too_many;
  ask(context, budget, 11, waiting_large, order, "large");
  ask(context, budget, 10, small, order, "small");
  context.poll();
  EXPECT_EQ(order, std::vector<std::string>{"small"});
  EXPECT_EQ(small->lane(), ByteBudget::Lane::Small);
  // Small asks fill the capacity, and no more.
  auto more_small = budget->try_reserve(10);
  ASSERT_TRUE(more_small);
  EXPECT_FALSE(budget->try_reserve(1));
  ask(context, budget, 1, too_many, order, "too many");
  context.restart();
  context.poll();
  EXPECT_EQ(order, std::vector<std::string>{"small"});
  // Room given back goes to the small waiter first, then the large one.
  large.reset();
  context.restart();
  context.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"small", "too many", "large"}));
  EXPECT_EQ(budget->reserved(), 32u);
}

// Runs `work` on `context` to its end; its result.
template <class T>
T run_to_end(asio::io_context& context, asio::awaitable<T> work) {
  std::optional<T> result;
  asio::co_spawn(context, std::move(work), [&](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    result.emplace(std::move(value));
  });
  context.restart();
  context.run();
  return std::move(*result);
}

// A body's first ask for room (its reservation starts empty, as the
// server's does) gives up at the body's deadline and holds nothing.
TEST(ByteBudget, AnAskGivesUpAtItsDeadlineAndHoldsNothing) {
  asio::io_context context;
  auto budget = ByteBudget::create(10);
  auto held = budget->try_reserve(8);
  const auto soon = ByteBudget::Clock::now() + std::chrono::milliseconds(20);
  ByteBudget::Reservation late;
  EXPECT_FALSE(run_to_end(context, budget->grow_until(late, 5, soon)));
  EXPECT_EQ(late.bytes(), 0u);
  EXPECT_EQ(budget->reserved(), 8u);
  // Nobody waits now: a smaller ask that fits is not held up by it.
  EXPECT_TRUE(budget->try_reserve(2));
  held.reset();
  EXPECT_EQ(budget->reserved(), 0u);
  ByteBudget::Reservation in_time;
  ASSERT_TRUE(run_to_end(context, budget->grow_until(in_time, 5, ByteBudget::Clock::now() + std::chrono::seconds(5))));
  EXPECT_EQ(in_time.bytes(), 5u);
}

// A body reserves what has arrived, and grows its share as more arrives:
// as a small ask while it is small, as a large one beyond.
TEST(ByteBudget, AReservationGrowsIntoTheLargeLane) {
  asio::io_context context;
  auto budget = ByteBudget::create(100, 20, 10);
  const auto later = ByteBudget::Clock::now() + std::chrono::seconds(5);
  ByteBudget::Reservation held;
  EXPECT_TRUE(run_to_end(context, budget->grow_until(held, 4, later)));
  EXPECT_TRUE(run_to_end(context, budget->grow_until(held, 6, later)));
  EXPECT_EQ(held.bytes(), 10u);
  EXPECT_EQ(held.lane(), ByteBudget::Lane::Small);
  EXPECT_TRUE(run_to_end(context, budget->grow_until(held, 30, later)));
  EXPECT_EQ(held.bytes(), 40u);
  EXPECT_EQ(held.lane(), ByteBudget::Lane::Large);
  EXPECT_EQ(budget->reserved(), 40u);

  // No room: the growth gives up at its deadline and leaves the share as it was.
  auto others = budget->try_reserve(40);
  ASSERT_TRUE(others);
  const auto soon = ByteBudget::Clock::now() + std::chrono::milliseconds(20);
  EXPECT_FALSE(run_to_end(context, budget->grow_until(held, 1, soon)));
  EXPECT_EQ(held.bytes(), 40u);
  // Growth past all that large asks may hold stops there.
  others.reset();
  EXPECT_TRUE(run_to_end(context, budget->grow_until(held, 1000, later)));
  EXPECT_EQ(held.bytes(), 80u);
  held.release();
  EXPECT_EQ(budget->reserved(), 0u);
}

// A growth at once keeps the spare it is told to free, and does not pass
// an ask that waits in its lane.
TEST(ByteBudget, AGrowthAtOnceKeepsItsSpareAndItsTurn) {
  asio::io_context context;
  auto budget = ByteBudget::create(100);
  ByteBudget::Reservation held;
  EXPECT_TRUE(budget->try_grow(held, 60, 40));
  EXPECT_EQ(held.bytes(), 60u);
  EXPECT_FALSE(budget->try_grow(held, 1, 40));
  EXPECT_EQ(held.bytes(), 60u);
  EXPECT_EQ(budget->reserved(), 60u);

  std::vector<std::string> order;
  std::optional<ByteBudget::Reservation> waiting;
  ask(context, budget, 50, waiting, order, "waiting");
  context.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(budget->try_grow(held, 10, 0));  // fits, but not before the ask that waits
  held.release();
  context.restart();
  context.poll();
  EXPECT_EQ(order, std::vector<std::string>{"waiting"});
  EXPECT_TRUE(budget->try_grow(held, 50, 0));
  EXPECT_EQ(budget->reserved(), 100u);
}

// Strangers' bodies grow in a room of their own, whatever their size: they
// never hold more than it, nor wait where others wait, and nothing else
// takes it; lanes together never pass the capacity.
TEST(ByteBudget, StrangersGrowOnlyInTheirOwnRoom) {
  asio::io_context context;
  auto budget = ByteBudget::create(100, 20, 10, 30);
  const auto later = ByteBudget::Clock::now() + std::chrono::seconds(5);
  ByteBudget::Reservation stranger = budget->for_stranger();
  EXPECT_EQ(stranger.lane(), ByteBudget::Lane::Stranger);
  EXPECT_TRUE(run_to_end(context, budget->grow_until(stranger, 5, later)));
  EXPECT_EQ(stranger.lane(), ByteBudget::Lane::Stranger);  // small, and still not a small ask
  EXPECT_TRUE(run_to_end(context, budget->grow_until(stranger, 1000, later)));
  EXPECT_EQ(stranger.bytes(), 30u);
  EXPECT_EQ(stranger.lane(), ByteBudget::Lane::Stranger);
  EXPECT_EQ(budget->reserved_by_strangers(), 30u);

  // Another stranger finds the room full and waits, alone in its queue.
  ByteBudget::Reservation second = budget->for_stranger();
  EXPECT_FALSE(budget->try_grow(second, 1, 0));
  std::optional<bool> grown;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { grown = co_await budget->grow_until(second, 10, later); },
      asio::detached);
  context.restart();
  context.poll();
  EXPECT_FALSE(grown);

  // Every other ask has the rest at once: small asks all of it, large ones
  // all but the small share, and none of them the strangers' room.
  auto large = budget->try_reserve(500);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->bytes(), 50u);
  auto small = budget->try_reserve(10);
  ASSERT_TRUE(small);
  auto more_small = budget->try_reserve(10);
  ASSERT_TRUE(more_small);
  EXPECT_FALSE(budget->try_reserve(1));
  EXPECT_EQ(budget->reserved(), 100u);

  // Room the others give back is not the strangers'; their own is.
  small.reset();
  context.restart();
  context.poll();
  EXPECT_FALSE(grown);
  stranger.release();
  context.restart();
  context.poll();
  ASSERT_TRUE(grown);
  EXPECT_TRUE(*grown);
  EXPECT_EQ(second.bytes(), 10u);
  EXPECT_EQ(budget->reserved_by_strangers(), 10u);
  EXPECT_EQ(budget->reserved(), 70u);
}

// Without a room, strangers' bodies are charged like any other.
TEST(ByteBudget, WithoutARoomStrangersGrowLikeAnyone) {
  auto budget = ByteBudget::create(100, 20, 10);
  ByteBudget::Reservation stranger = budget->for_stranger();
  EXPECT_TRUE(budget->try_grow(stranger, 5, 0));
  EXPECT_EQ(stranger.lane(), ByteBudget::Lane::Small);
  EXPECT_TRUE(budget->try_grow(stranger, 20, 0));
  EXPECT_EQ(stranger.lane(), ByteBudget::Lane::Large);
  EXPECT_EQ(budget->reserved_by_strangers(), 0u);
  EXPECT_EQ(budget->reserved(), 25u);
}

}  // namespace
