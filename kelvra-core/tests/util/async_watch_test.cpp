/*
 * Tests the watch channel, whose sender holds one current value and whose receivers each keep
 * their own mark of what they have seen. changed waits for an unseen modification and yields false
 * once the sender is gone with nothing unseen left. borrow reads the value without marking it
 * seen, and borrow_and_update marks it. Modifications made between wake-ups merge into one. Copies
 * of a receiver keep separate marks, and send fails once every receiver is gone.
 */
#include "virtual_runtime.hpp"
#include "kelvra/core/util/async/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kelvra_core::util {
namespace {

using boost::asio::awaitable;

// Follows a watch like a status follower: every wake-up copies the latest value.
awaitable<void> follow(WatchReceiver<int> rx, std::vector<int>& seen, bool& ended) {
  for (;;) {
    // The result is false only when the sender is gone and nothing is unseen, which ends the loop.
    const bool more = co_await rx.changed();
    if (!more) break;
    seen.push_back(rx.borrow_and_update());
  }
  ended = true;
}

TEST(AsyncWatch, ReceiverMadeWithTheChannelHasSeenTheStartValue) {
  VirtualRuntime rt;
  auto [tx, rx] = make_watch(10);
  // A receiver made with the channel starts with the initial value already marked as seen.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 10);
  std::vector<int> seen;
  bool ended = false;
  rt.spawn(follow(rx, seen, ended));
  rt.poll();
  EXPECT_TRUE(seen.empty());  // first wake-up only at the first change
  EXPECT_TRUE(tx.send(11));
  rt.poll();
  EXPECT_EQ(seen, std::vector<int>{11});
}

TEST(AsyncWatch, ChangesBetweenWakeUpsMergeAndALateReceiverSeesOnlyTheLatest) {
  VirtualRuntime rt;
  auto [tx, rx] = make_watch(0);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  // subscribe marks the current value 2 as seen, just as make_watch marks the start value.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 2);
  EXPECT_TRUE(tx.send(3));

  // Three sends came after rx's start value, and one wake-up covers all of them.
  EXPECT_TRUE(rt.run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);  // 1 and 2 were never seen on their own
  // Completing changed marked the value seen, even though only borrow was used afterwards.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rt.run(late.changed()));
  EXPECT_EQ(late.borrow(), 3);
}

TEST(AsyncWatch, EveryModificationIsANewVersionEvenWithoutAChange) {
  VirtualRuntime rt;
  auto [tx, rx] = make_watch(5);
  // A closure that changes nothing still counts as a modification.
  tx.send_modify([](int&) {});
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt.run(rx.changed()));
  // send_modify returns the closure's result, here 5 + 2.
  EXPECT_EQ(tx.send_modify([](int& v) { return v += 2; }), 7);
  // read hands the value to the closure and returns its result: 7 * 10 = 70.
  EXPECT_EQ(rx.read([](const int& v) { return v * 10; }), 70);
}

TEST(AsyncWatch, ChangedIsFalseOnceTheSenderIsGoneAndNothingUnseenIsLeft) {
  VirtualRuntime rt;
  auto [tx, rx] = make_watch(0);
  std::vector<int> seen;
  bool ended = false;
  rt.spawn(follow(rx, seen, ended));
  rt.poll();
  tx.send(1);
  { auto gone = std::move(tx); }  // the last change before the end still arrives
  rt.poll();
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_TRUE(ended);
  // The follower had its own copy: this receiver still has 1 unseen, then nothing.
  EXPECT_TRUE(rt.run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rt.run(rx.changed()));
}

TEST(AsyncWatch, SendWithoutReceiversFailsAndStoresNothing) {
  auto [tx, rx] = make_watch(1);
  auto copy = rx;
  { auto gone = std::move(rx); }
  // One remaining copy keeps the channel open.
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(copy); }
  EXPECT_TRUE(tx.is_closed());
  // With no receivers left, send fails and the value stays 1.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(tx.borrow(), 1);
  tx.send_modify([](int& v) { v = 3; });  // a modification applies regardless
  EXPECT_EQ(tx.subscribe().borrow(), 3);
}

TEST(AsyncWatch, CancelledChangedMarksNothingSeen) {
  using namespace boost::asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  VirtualRuntime rt;
  auto clock = rt.clock();
  auto [tx, rx] = make_watch(0);
  auto winner = rt.run([](WatchReceiver<int>& rx, std::shared_ptr<VirtualClock> clock)
                           -> awaitable<std::size_t> {
    // changed loses to the 1s sleep and is cancelled.
    co_return (co_await (rx.changed() || clock->sleep_for(1s))).index();
  }(rx, clock));
  EXPECT_EQ(winner, 1u);
  tx.send(4);
  // The cancelled wait marked nothing, so the later send still counts as unseen.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt.run(rx.changed()));
}

}  // namespace
}  // namespace kelvra_core::util
