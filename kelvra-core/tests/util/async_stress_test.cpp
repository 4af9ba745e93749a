// Thread safety: producers on several threads, the consumer and the notifications on an
// io_context run by several worker threads, as in the product.
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/notify.hpp"
#include "kelvra/core/util/async/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace kelvra_core::util {
namespace {

using boost::asio::awaitable;

TEST(AsyncStress, ManyProducersOneConsumerAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  boost::asio::io_context io;
  auto [tx, rx] = make_channel<int>(3);  // small: senders block often
  std::promise<std::vector<int>> received;
  auto result = received.get_future();

  boost::asio::co_spawn(
      io,
      [](Receiver<int> rx, std::promise<std::vector<int>>& out) -> awaitable<void> {
        std::vector<int> counts(kProducers, 0);
        std::vector<int> last(kProducers, -1);
        while (auto v = co_await rx.recv()) {
          const int producer = *v / kPerProducer;
          const int seq = *v % kPerProducer;
          if (seq != last[producer] + 1) break;  // lost or reordered: counts stay short
          last[producer] = seq;
          ++counts[producer];
        }
        out.set_value(counts);
      }(std::move(rx), received),
      boost::asio::detached);

  // Producers: two send from coroutines on the io_context, two try_send from plain threads.
  for (int p = 0; p < 2; ++p) {
    boost::asio::co_spawn(
        io,
        [](Sender<int> tx, int p) -> awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            if (!co_await tx.send(p * kPerProducer + i)) co_return;
          }
        }(tx, p),
        boost::asio::detached);
  }
  std::vector<std::thread> plain;
  for (int p = 2; p < kProducers; ++p) {
    plain.emplace_back([tx = tx, p] {
      for (int i = 0; i < kPerProducer;) {
        const auto r = tx.try_send(p * kPerProducer + i);
        if (r == TrySendResult::Ok) ++i;
        else if (r == TrySendResult::Closed) return;
        else std::this_thread::yield();
      }
    });
  }
  { auto gone = std::move(tx); }

  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
  for (auto& t : plain) t.join();
  // io.run() returns on every worker once the consumer has seen the channel close.
  for (auto& t : workers) t.join();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), std::vector<int>(kProducers, kPerProducer));
}

TEST(AsyncStress, NotifyAndWatchFromForeignThreadsLoseNothing) {
  constexpr int kRounds = 500;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&io] { io.run(); });

  Notify n;
  auto [wtx, wrx] = make_watch(0);
  std::atomic<int> taken{0};
  std::promise<int> last_seen;
  auto last = last_seen.get_future();
  // Each round: a foreign thread notifies; the waiter takes it and bumps the watch.
  boost::asio::co_spawn(
      io,
      [](Notify& n, WatchSender<int>& wtx, std::atomic<int>& taken) -> awaitable<void> {
        for (int i = 1; i <= kRounds; ++i) {
          co_await n.notified();
          ++taken;
          wtx.send_modify([i](int& v) { v = i; });
        }
      }(n, wtx, taken),
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [](WatchReceiver<int> rx, std::promise<int>& out) -> awaitable<void> {
        int value = 0;
        // Not `value < kRounds && co_await ...`: GCC 12 evaluates a co_await on the right of
        // && even when the left side is false.
        while (value < kRounds) {
          if (!co_await rx.changed()) break;
          value = rx.borrow_and_update();
        }
        out.set_value(value);
      }(wrx, last_seen),
      boost::asio::detached);

  std::thread notifier([&] {
    for (int i = 1; i <= kRounds; ++i) {
      n.notify_one();
      while (taken.load() < i) std::this_thread::yield();  // one permit at a time
    }
  });
  notifier.join();
  EXPECT_EQ(last.get(), kRounds);
  guard.reset();
  for (auto& t : workers) t.join();
  EXPECT_EQ(taken.load(), kRounds);
}

}  // namespace
}  // namespace kelvra_core::util
