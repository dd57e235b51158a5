// Work handed to the blocking pool: its result (or failure) comes back on the
// caller's context, and once the pool says it is idle, the caller's context
// may be destroyed at once (the sanitizer builds see any late touch).
#include "bridge/http/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using bridge::http::BlockingPool;

void wait_until_idle(const BlockingPool& pool) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pool.idle() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(pool.idle());
}

asio::awaitable<int> twice_on_pool(const BlockingPool& pool, int value, std::thread::id& ran_on) {
  co_return co_await bridge::http::run_blocking(pool, [&] {
    ran_on = std::this_thread::get_id();
    return 2 * value;
  });
}

// A context served by a thread of its own, as the bridge's are, is stopped
// and destroyed as soon as its coroutine has its result and the pool is
// idle: the hand-over must be over by then. (Without the wait, the sanitizer
// builds saw a pool thread touch a destroyed context.)
TEST(BlockingPool, ResultsComeBackAndTheCallersContextMayGoOnceIdle) {
  asio::thread_pool threads(2);
  const BlockingPool pool(threads.get_executor());
  for (int round = 0; round < 2000; ++round) {
    auto context = std::make_unique<asio::io_context>(1);
    auto guard = asio::make_work_guard(*context);
    std::thread runner([&] { context->run(); });
    int result = 0;
    std::thread::id ran_on;
    std::promise<std::thread::id> resumed;
    asio::co_spawn(
        *context,
        [&]() -> asio::awaitable<void> {
          result = co_await twice_on_pool(pool, round, ran_on);
          resumed.set_value(std::this_thread::get_id());
        },
        asio::detached);
    const std::thread::id resumed_on = resumed.get_future().get();
    wait_until_idle(pool);
    const std::thread::id runner_id = runner.get_id();
    context->stop();
    runner.join();
    guard.reset();
    context.reset();
    ASSERT_EQ(result, 2 * round);
    ASSERT_NE(ran_on, resumed_on);
    ASSERT_EQ(resumed_on, runner_id);
  }
}

TEST(BlockingPool, AFailureOnThePoolIsThrownInTheCaller) {
  asio::thread_pool threads(1);
  const BlockingPool pool(threads.get_executor());
  asio::io_context context;
  std::string caught;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        try {
          co_await bridge::http::run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  context.run();
  EXPECT_EQ(caught, "disk gone");
  wait_until_idle(pool);
}

}  // namespace
