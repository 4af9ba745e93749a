// The engine loop's way of waiting: sleep until a source could be ready (a channel, a
// notification or the earliest timer deadline), then poll the sources without consuming them.
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/notify.hpp"
#include "virtual_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvra_core::util {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct Sources {
  Receiver<std::string> commands;
  Notify claim;
  Clock::time_point tick_due;
};

// Waits until something could be ready, then takes the first ready source in a fixed order.
awaitable<std::string> next_event(Sources& s, std::shared_ptr<Clock> clock) {
  co_await (s.commands.wait_ready() || s.claim.wait_ready() || clock->sleep_until(s.tick_due));
  if (s.claim.try_take_permit()) co_return "claim";
  if (s.commands.ready()) {
    auto cmd = s.commands.try_recv();
    co_return cmd ? "cmd:" + *cmd : "closed";
  }
  if (clock->now() >= s.tick_due) {
    s.tick_due += 10s;
    co_return "tick";
  }
  co_return "spurious";
}

TEST(AsyncLoopPattern, WaitsForTheFirstSourceAndLeavesTheOthersUntouched) {
  VirtualRuntime rt;
  auto clock = rt.clock();
  auto [tx, rx] = make_channel<std::string>(4);
  Sources s{std::move(rx), {}, clock->now() + 10s};

  EXPECT_EQ(rt.run(next_event(s, clock)), "tick");
  EXPECT_EQ(clock->sleeper_count(), 0u);  // the losing waits were withdrawn

  s.claim.notify_one();
  tx.try_send("stop");
  EXPECT_EQ(rt.run(next_event(s, clock)), "claim");
  EXPECT_EQ(rt.run(next_event(s, clock)), "cmd:stop");  // the command stayed queued

  std::vector<std::string> events;
  rt.spawn([](Sources& s, std::shared_ptr<Clock> clock,
              std::vector<std::string>& events) -> awaitable<void> {
    events.push_back(co_await next_event(s, clock));
  }(s, clock, events));
  rt.poll();
  EXPECT_TRUE(events.empty());
  s.claim.notify_one();  // a stored wake-up given while the loop waits wakes it
  rt.poll();
  EXPECT_EQ(events, std::vector<std::string>{"claim"});
  EXPECT_FALSE(s.claim.has_permit());
}

// Awaits `wait`, noting whether it ended by throwing.
awaitable<void> noting_a_throw(awaitable<void> wait, bool& threw) {
  try {
    co_await std::move(wait);
  } catch (const boost::system::system_error&) {
    threw = true;
  }
}

// The loop's waits lose a race on almost every turn: in their quiet forms a cancelled wait
// ends without an exception, and it is withdrawn as cleanly as a thrown one.
TEST(AsyncLoopPattern, LosingWaitsOfTheQuietFormsEndWithoutAnException) {
  VirtualRuntime rt;
  auto clock = rt.clock();
  auto [tx, rx] = make_channel<std::string>(4);
  Notify ready;
  Notify notified;
  struct Case {
    const char* what;
    std::function<awaitable<void>()> loser;
  };
  const std::vector<Case> cases = {
      {"Notify::wait_ready", [&] { return ready.wait_ready(cancel_quietly); }},
      {"Notify::notified", [&] { return notified.notified(cancel_quietly); }},
      {"Receiver::wait_ready", [&] { return rx.wait_ready(cancel_quietly); }},
      {"Clock::sleep_until", [&] { return clock->sleep_until(clock->now() + 1h, cancel_quietly); }},
      {"Clock::sleep_for", [&] { return clock->sleep_for(1h, cancel_quietly); }},
  };
  for (const auto& c : cases) {
    bool threw = false;
    const auto winner = rt.run([](awaitable<void> loser, bool& threw, std::shared_ptr<VirtualClock> clock)
                                   -> awaitable<std::size_t> {
      co_return (co_await (noting_a_throw(std::move(loser), threw) || clock->sleep_for(1s))).index();
    }(c.loser(), threw, clock));
    EXPECT_EQ(winner, 1u) << c.what;
    EXPECT_FALSE(threw) << c.what;
  }
  // Nothing is left waiting: no sleep, and what comes next is kept for the next wait.
  EXPECT_EQ(clock->sleeper_count(), 0u);
  notified.notify_one();
  EXPECT_TRUE(notified.has_permit());
  ASSERT_TRUE(tx.try_send("kept") == TrySendResult::Ok);
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("kept"));

  // A quiet wait that wins is an ordinary wait.
  ready.notify_one();
  const auto winner = rt.run([](Notify& ready, std::shared_ptr<VirtualClock> clock) -> awaitable<std::size_t> {
    co_return (co_await (ready.wait_ready(cancel_quietly) || clock->sleep_for(1s, cancel_quietly))).index();
  }(ready, clock));
  EXPECT_EQ(winner, 0u);
  EXPECT_TRUE(ready.has_permit());
}

}  // namespace
}  // namespace kelvra_core::util
