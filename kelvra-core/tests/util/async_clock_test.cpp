/*
 * Tests the clock abstraction through its virtual implementation, plus one check of the real
 * clock. A VirtualRuntime drives the virtual clock: poll runs only the work that is ready, while
 * run, run_until and run_for move virtual time forward. Sleepers register deadlines with the clock
 * and wake only when advance or advance_to moves now up to them. next_deadline and sleeper_count
 * show what is still pending. Cancelling through an asio cancellation slot withdraws a sleeper and
 * ends its sleep with operation_aborted.
 */
#include "kelvra/core/util/async/clock.hpp"
#include "virtual_runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvra_core::util {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Records its name only after waking, so the order of names in log is the order of wake-ups.
awaitable<void> sleeper(std::shared_ptr<Clock> clock, Clock::duration d, std::string name,
                        std::vector<std::string>& log) {
  co_await clock->sleep_for(d);
  log.push_back(name);
}

TEST(AsyncVirtualClock, SleepersWakeInDeadlineOrderOnlyWhenTimeIsMoved) {
  VirtualRuntime rt;
  auto clock = rt.clock();
  std::vector<std::string> log;
  rt.spawn(sleeper(clock, 30s, "c", log));
  rt.spawn(sleeper(clock, 10s, "a", log));
  rt.spawn(sleeper(clock, 20s, "b1", log));
  rt.spawn(sleeper(clock, 20s, "b2", log));
  // poll moves no time, so all four stay asleep and the 10s sleeper holds the earliest deadline.
  rt.poll();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(clock->next_deadline(), clock->now() + 10s);

  // 9s is one second short of the earliest deadline, so nothing wakes.
  clock->advance(9s);
  rt.poll();
  EXPECT_TRUE(log.empty());
  clock->advance(15s);  // a and both b are due: earliest first, equal ones in start order
  rt.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b1", "b2"}));
  // Now is 24s, so only c's 30s deadline is still registered.
  EXPECT_EQ(clock->sleeper_count(), 1u);
  clock->advance_to(clock->now() - 5s);  // never backwards
  rt.poll();
  EXPECT_EQ(log.size(), 3u);
  // The backward move was ignored, so 24s + 6s lands exactly on c's 30s deadline, and a deadline
  // equal to now counts as due.
  clock->advance(6s);
  rt.poll();
  EXPECT_EQ(log.back(), "c");
  EXPECT_EQ(clock->next_deadline(), std::nullopt);
}

TEST(AsyncVirtualClock, SystemTimeFollowsTheVirtualTime) {
  VirtualClock clock;
  const auto start = clock.system_now();
  // A fresh virtual clock starts system time at a fixed constant rather than at wall time.
  EXPECT_EQ(start, VirtualClock::kDefaultSystemStart);
  clock.advance(90s);
  EXPECT_EQ(clock.system_now() - start, 90s);
}

TEST(AsyncVirtualClock, DeadlineInThePastCompletesAtOnce) {
  VirtualRuntime rt;
  auto clock = rt.clock();
  const auto before = clock->now();
  // A limit of 0s allows no time to pass, so both a deadline already behind now and a zero-length
  // sleep must complete without waiting.
  rt.run(clock->sleep_until(before - 1s), 0s);
  rt.run(clock->sleep_for(0s), 0s);
  EXPECT_EQ(clock->now(), before);
}

TEST(AsyncVirtualClock, CancelledSleepIsRemovedAndThrowsAborted) {
  VirtualRuntime rt;
  auto clock = rt.clock();
  boost::asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> outcome;
  // The cancellation slot is bound to the completion token, so emitting on cancel reaches the
  // pending sleep.
  boost::asio::co_spawn(
      rt.io_context(),
      [](std::shared_ptr<VirtualClock> clock,
         std::optional<boost::system::error_code>& outcome) -> awaitable<void> {
        try {
          co_await clock->sleep_for(60s);
          outcome = boost::system::error_code{};
        } catch (const boost::system::system_error& e) {
          outcome = e.code();
        }
      }(clock, outcome),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  rt.poll();
  ASSERT_EQ(clock->sleeper_count(), 1u);
  // The sleep ends by throwing system_error, which the lambda catches into outcome.
  cancel.emit(boost::asio::cancellation_type::terminal);
  rt.poll();
  EXPECT_EQ(outcome, std::optional(boost::system::error_code(boost::asio::error::operation_aborted)));
  EXPECT_EQ(clock->sleeper_count(), 0u);
  EXPECT_EQ(clock->next_deadline(), std::nullopt);
}

TEST(AsyncVirtualRuntime, RetriesWithGrowingWaitsRunInVirtualTime) {
  VirtualRuntime rt;
  std::shared_ptr<Clock> clock = rt.clock();
  const auto start = clock->now();
  std::vector<Clock::duration> attempts;
  auto retries = [](std::shared_ptr<Clock> clock, Clock::time_point start,
                    std::vector<Clock::duration>& attempts) -> awaitable<int> {
    Clock::duration wait = 4s;
    for (int i = 0; i < 4; ++i) {
      attempts.push_back(clock->now() - start);
      if (i < 3) {
        co_await clock->sleep_for(wait);
        wait *= 2;
      }
    }
    co_return 4;
  };
  // run jumps virtual time to each pending deadline until the task returns, so the waits of 4, 8
  // and 16 seconds put the attempts at offsets 0, 4, 12 and 28.
  EXPECT_EQ(rt.run(retries(clock, start, attempts)), 4);
  EXPECT_EQ(attempts, (std::vector<Clock::duration>{0s, 4s, 12s, 28s}));
  EXPECT_EQ(clock->now() - start, 28s);
}

TEST(AsyncVirtualRuntime, RunUntilStopsAtThePredicateOrTheLimit) {
  VirtualRuntime rt;
  auto clock = rt.clock();
  const auto start = clock->now();
  int ticks = 0;
  rt.spawn([](std::shared_ptr<VirtualClock> clock, int& ticks) -> awaitable<void> {
    for (;;) {
      co_await clock->sleep_for(25s);
      ++ticks;
    }
  }(clock, ticks));
  // A tick comes every 25s, so the third tick arrives at 75s.
  EXPECT_TRUE(rt.run_until([&] { return ticks == 3; }));
  EXPECT_EQ(clock->now() - start, 75s);
  // The 60s limit runs from 75s to 135s and covers the ticks at 100s and 125s. The predicate never
  // holds, so the call returns false.
  EXPECT_FALSE(rt.run_until([&] { return ticks == 100; }, 60s));
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(clock->now() - start, 135s);  // exactly the limit
  // 135s + 15s = 150s, which is the sixth multiple of 25s.
  rt.run_for(15s);
  EXPECT_EQ(ticks, 6);
}

TEST(AsyncVirtualRuntime, RunReportsATaskThatDoesNotFinish) {
  VirtualRuntime rt;
  auto clock = rt.clock();
  // The 2h sleep cannot finish within the 1h limit, so run throws instead of returning.
  EXPECT_THROW(rt.run(clock->sleep_for(2h), 1h), std::runtime_error);
}

TEST(AsyncVirtualRuntime, ExceptionOfASpawnedTaskFailsThePoll) {
  VirtualRuntime rt;
  rt.spawn([]() -> awaitable<void> {
    throw std::logic_error("boom");
    co_return;
  }());
  // The spawned task's exception comes out of the poll that ran it.
  EXPECT_THROW(rt.poll(), std::logic_error);
}

TEST(AsyncRealClock, SleepComposesWithAwaitableOperators) {
  // The real clock's sleep must be cancellable too; a zero-length sleep keeps this instant.
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  auto clock = real_clock();
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<Clock> clock, std::optional<std::size_t>& winner) -> awaitable<void> {
        // The || operator cancels the losing sleep, so io.run() returns without waiting out the
        // hour.
        winner = (co_await (clock->sleep_for(1h) || clock->sleep_for(0s))).index();
      }(clock, winner),
      boost::asio::detached);
  io.run();
  EXPECT_EQ(winner, std::optional<std::size_t>(1));
  // The real clock's system time stays within a second of std::chrono::system_clock.
  EXPECT_LE(clock->system_now() - std::chrono::system_clock::now(), 1s);
}

}  // namespace
}  // namespace kelvra_core::util
