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

}  // namespace
