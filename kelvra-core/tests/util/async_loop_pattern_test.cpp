// The engine loop's way of waiting: sleep until a source could be ready (a channel, a
// notification or the earliest timer deadline), then poll the sources without consuming them.
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/notify.hpp"
#include "virtual_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvra_core::util
