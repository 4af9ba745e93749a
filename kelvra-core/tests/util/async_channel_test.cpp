/*
 * Exercises the async channel from `make_channel` and `make_unbounded_channel`: copyable senders
 * share one channel that closes for the receiver only when the last sender goes, and dropping the
 * receiver closes it for every sender. Values still buffered are delivered before the close shows
 * as an empty `recv`. Bounded sends either report Full at once (`try_send`) or wait in arrival
 * order for room; a wait can be cancelled or fail on close. `VirtualRuntime` drives the
 * coroutines: `poll` runs what is ready and `run` completes one awaitable.
 */
#include "kelvra/core/util/async/channel.hpp"
#include "virtual_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvra_core::util {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Receives until the channel closes, recording every value.
awaitable<void> drain(Receiver<int> rx, std::vector<int>& got, bool& closed) {
  while (auto v = co_await rx.recv()) got.push_back(*v);
  // Reached only when `recv` yields an empty optional, which happens once the channel is closed
  // and its buffer is empty.
  closed = true;
}

TEST(AsyncChannel, ClosesForTheReceiverOnlyWhenTheLastSenderIsGone) {
  VirtualRuntime rt;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<int> got;
  bool closed = false;
  rt.spawn(drain(std::move(rx), got, closed));

  // A real copy, so the channel now has two senders; `reset` later drops the last of them.
  auto copy = std::make_optional(tx);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Ok);
  EXPECT_EQ(copy->try_send(2), TrySendResult::Ok);
  { Sender<int> gone = std::move(tx); }  // the original goes; the copy still holds it open
  rt.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(closed);

  EXPECT_EQ(copy->try_send(3), TrySendResult::Ok);
  copy.reset();
  rt.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));  // buffered values still arrive
  EXPECT_TRUE(closed);
}

TEST(AsyncChannel, BufferedValuesAreDeliveredBeforeTheClose) {
  VirtualRuntime rt;
  auto [tx, rx] = make_channel<int>(4);
  EXPECT_EQ(tx.try_send(7), TrySendResult::Ok);
  { auto gone = std::move(tx); }
  // Closed and ready together: the channel counts as closed as soon as the sender goes, and ready
  // because a value is still waiting.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rt.run(rx.recv()), std::optional<int>(7));
  EXPECT_EQ(rt.run(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(AsyncChannel, TrySendReportsOkFullAndClosed) {
  auto [tx, rx] = make_channel<std::string>(2);
  EXPECT_EQ(tx.try_send("a"), TrySendResult::Ok);
  EXPECT_EQ(tx.try_send("b"), TrySendResult::Ok);
  // The capacity of 2 is reached; the rejected value is not kept, as the later receives show.
  EXPECT_EQ(tx.try_send("c"), TrySendResult::Full);
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("a"));
  // Taking "a" freed exactly one slot.
  EXPECT_EQ(tx.try_send("d"), TrySendResult::Ok);
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("b"));
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("d"));  // "c" was dropped
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // Dropping the receiver closes the channel for the sender.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("e"), TrySendResult::Closed);
}

TEST(AsyncChannel, UnboundedChannelIsNeverFull) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), TrySendResult::Ok);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.try_recv(), std::optional<int>(i));
}

TEST(AsyncChannel, SendFailsOnceTheReceiverIsGone) {
  VirtualRuntime rt;
  auto [tx, rx] = make_channel<int>(1);
  // Room is available, so this send completes at once with true.
  EXPECT_TRUE(rt.run(tx.send(1)));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(rt.run(tx.send(2)));
  // A default-constructed sender belongs to no channel: its sends fail and it reports closed.
  Sender<int> empty;
  EXPECT_FALSE(rt.run(empty.send(3)));
  EXPECT_TRUE(empty.is_closed());
}

// A send blocked on a full channel, recording its outcome.
struct BlockedSend {
  // Empty while the send is blocked; the shared pointer lets the test read the outcome after the
  // coroutine has finished.
  std::optional<bool> result;
  static awaitable<void> run(Sender<int> tx, int v, std::shared_ptr<BlockedSend> self) {
    self->result = co_await tx.send(v);
  }
};

TEST(AsyncChannel, BlockedSendsResumeInOrderAsTheReceiverTakesValues) {
  VirtualRuntime rt;
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Ok);
  auto second = std::make_shared<BlockedSend>();
  auto third = std::make_shared<BlockedSend>();
  rt.spawn(BlockedSend::run(tx, 2, second));
  rt.spawn(BlockedSend::run(tx, 3, third));
  rt.poll();
  EXPECT_FALSE(second->result.has_value());
  EXPECT_FALSE(third->result.has_value());
  EXPECT_EQ(tx.try_send(9), TrySendResult::Full);  // cannot overtake the blocked senders

  // One receive frees one slot, so only the earlier blocked send (2) completes while 3 keeps
  // waiting.
  EXPECT_EQ(rt.run(rx.recv()), std::optional<int>(1));
  rt.poll();
  EXPECT_EQ(second->result, std::optional<bool>(true));
  EXPECT_FALSE(third->result.has_value());

  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  rt.poll();
  EXPECT_EQ(third->result, std::optional<bool>(true));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(AsyncChannel, BlockedSendFailsWhenTheReceiverIsDropped) {
  VirtualRuntime rt;
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Ok);
  auto blocked = std::make_shared<BlockedSend>();
  rt.spawn(BlockedSend::run(tx, 2, blocked));
  rt.poll();
  ASSERT_FALSE(blocked->result.has_value());
  { auto gone = std::move(rx); }
  rt.poll();
  // The blocked sender is woken with false rather than left parked.
  EXPECT_EQ(blocked->result, std::optional<bool>(false));
}

TEST(AsyncChannel, CancelledSendDropsItsValueAndFreesItsPlace) {
  using namespace boost::asio::experimental::awaitable_operators;
  VirtualRuntime rt;
  auto clock = rt.clock();
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Ok);
  auto raced = rt.run([](Sender<int> tx, std::shared_ptr<VirtualClock> clock)
                          -> awaitable<std::size_t> {
    // The operator `||` races the two and cancels the loser; index 1 means the 5 s virtual sleep
    // won.
    auto r = co_await (tx.send(2) || clock->sleep_for(5s));
    co_return r.index();
  }(tx, clock));
  EXPECT_EQ(raced, 1u);  // the timeout won
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // 2 was never delivered
  // Ok shows the cancelled send left no waiting entry behind: a sender still queued would make
  // this `try_send` report Full, since it cannot overtake, or would have delivered 2.
  EXPECT_EQ(tx.try_send(3), TrySendResult::Ok);
}

TEST(AsyncChannel, WaitReadyConsumesNothingAndCompletesOnClose) {
  VirtualRuntime rt;
  auto [tx, rx] = make_channel<int>(4);
  bool woke = false;
  // `rx` is taken by reference and outlives the coroutine because it lives in the test's scope.
  rt.spawn([](const Receiver<int>& rx, bool& woke) -> awaitable<void> {
    co_await rx.wait_ready();
    woke = true;
  }(rx, woke));
  rt.poll();
  EXPECT_FALSE(woke);
  EXPECT_FALSE(rx.ready());
  EXPECT_EQ(tx.try_send(5), TrySendResult::Ok);
  rt.poll();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(5));  // still there for the receiver

  woke = false;
  rt.spawn([](const Receiver<int>& rx, bool& woke) -> awaitable<void> {
    co_await rx.wait_ready();
    woke = true;
  }(rx, woke));
  rt.poll();
  EXPECT_FALSE(woke);
  { auto gone = std::move(tx); }
  rt.poll();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(rx.ready());
}

TEST(AsyncChannel, ParkedReceiverIsDestroyedWithTheIoContext) {
  // A task that owns both ends of a channel and waits on it forever must not leak (the leak
  // checker of the sanitizer build would report it).
  auto rt = std::make_unique<VirtualRuntime>();
  rt->spawn([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    co_await rx.recv();
  }());
  rt->poll();
  // The parked coroutine's frame holds both ends, so the channel can never close on its own;
  // destroying the runtime is what destroys that frame.
  rt.reset();
}

}  // namespace
}  // namespace kelvra_core::util
