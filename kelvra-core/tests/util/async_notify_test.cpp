/*
 * Tests Notify, a wake-up primitive that stores at most one permit, with VirtualRuntime's poll
 * running waiters between calls. notify_one hands its permit to the earliest waiter, or stores it
 * when nobody waits. notify_waiters wakes only the current waiters and stores nothing. notified
 * consumes a permit, while wait_ready only waits for one and leaves it for try_take_permit.
 */
#include "kelvra/core/util/async/notify.hpp"
#include "virtual_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace kelvra_core::util {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Counts how many times a waiter has been woken.
awaitable<void> wait_once(Notify& n, int& woken) {
  co_await n.notified();
  ++woken;
}

TEST(AsyncNotify, NotificationsWithoutAWaiterStoreOnePermit) {
  VirtualRuntime rt;
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.has_permit());
  int woken = 0;
  rt.spawn(wait_once(n, woken));
  rt.spawn(wait_once(n, woken));
  // The stored permit wakes the first waiter. The second waiter finds no permit and keeps waiting.
  rt.poll();
  EXPECT_EQ(woken, 1);  // the three calls merged into one
  EXPECT_FALSE(n.has_permit());
  // The second waiter is still queued, so this permit goes straight to it.
  n.notify_one();
  rt.poll();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(n.has_permit());  // handed to the waiter, not stored
}

TEST(AsyncNotify, NotifyOneWakesWaitersOneAtATimeInOrder) {
  VirtualRuntime rt;
  Notify n;
  int first = 0;
  int second = 0;
  rt.spawn(wait_once(n, first));
  rt.spawn(wait_once(n, second));
  rt.poll();
  // Waiters are queued in spawn order, so only the first one wakes.
  n.notify_one();
  rt.poll();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(AsyncNotify, NotifyWaitersWakesOnlyCurrentWaitersAndStoresNothing) {
  VirtualRuntime rt;
  Notify n;
  int woken = 0;
  rt.spawn(wait_once(n, woken));
  rt.spawn(wait_once(n, woken));
  rt.poll();
  n.notify_waiters();
  rt.poll();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(n.has_permit());

  n.notify_waiters();  // nobody waits: lost
  rt.spawn(wait_once(n, woken));
  rt.poll();
  // The late waiter stays asleep because the earlier notify_waiters left no permit.
  EXPECT_EQ(woken, 2);
}

TEST(AsyncNotify, WaitReadyLeavesThePermitForTheLoopToTake) {
  VirtualRuntime rt;
  Notify n;
  bool ready = false;
  rt.spawn([](Notify& n, bool& ready) -> awaitable<void> {
    co_await n.wait_ready();
    ready = true;
  }(n, ready));
  rt.poll();
  EXPECT_FALSE(ready);
  n.notify_waiters();  // stores nothing, so does not make it ready
  rt.poll();
  EXPECT_FALSE(ready);
  n.notify_one();
  rt.poll();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(n.has_permit());
  // wait_ready left the permit in place. It can be taken once, and the second take finds none.
  EXPECT_TRUE(n.try_take_permit());
  EXPECT_FALSE(n.try_take_permit());
}

TEST(AsyncNotify, CancelledWaiterIsNotWokenAndTheNextNotifyIsStored) {
  using namespace boost::asio::experimental::awaitable_operators;
  VirtualRuntime rt;
  auto clock = rt.clock();
  Notify n;
  auto winner = rt.run([](Notify& n, std::shared_ptr<VirtualClock> clock)
                           -> awaitable<std::size_t> {
    // After 2s of virtual time the sleep wins, and the notified wait is cancelled and withdrawn.
    co_return (co_await (n.notified() || clock->sleep_for(2s))).index();
  }(n, clock));
  EXPECT_EQ(winner, 1u);
  n.notify_one();  // no waiter left: stored, not handed to the cancelled one
  EXPECT_TRUE(n.has_permit());
}

}  // namespace
}  // namespace kelvra_core::util
