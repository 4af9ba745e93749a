#include "kelvra/core/util/async/blocking_pool.hpp"
#include "virtual_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvra_core::util {
namespace {

using boost::asio::awaitable;

struct Threads {
  std::thread::id before, worker, after;
};

TEST(AsyncBlockingPool, RunsOnAPoolThreadAndResumesOnTheCallersExecutor) {
  BlockingPool pool(2);
  boost::asio::io_context io;
  Threads seen;
  std::string result;
  boost::asio::co_spawn(
      io,
      [](BlockingPool& pool, Threads& seen, std::string& result) -> awaitable<void> {
        seen.before = std::this_thread::get_id();
        result = co_await pool.run([&seen] {
          seen.worker = std::this_thread::get_id();
          return std::string("done");
        });
        seen.after = std::this_thread::get_id();
      }(pool, seen, result),
      boost::asio::detached);
  io.run();  // returns only after the resumption: the job counts as outstanding work
  EXPECT_EQ(result, "done");
  EXPECT_EQ(seen.before, std::this_thread::get_id());
  EXPECT_EQ(seen.after, std::this_thread::get_id());
  EXPECT_NE(seen.worker, std::this_thread::get_id());
}

TEST(AsyncBlockingPool, ExceptionsAreRethrownInTheCaller) {
  BlockingPool pool(1);
  VirtualRuntime rt;
  auto failing = [](BlockingPool& pool) -> awaitable<int> {
    co_return co_await pool.run([]() -> int { throw std::runtime_error("spooler gone"); });
  };
  try {
    rt.run(failing(pool));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "spooler gone");
  }
}

TEST(AsyncBlockingPool, VoidAndMoveOnlyJobs) {
  BlockingPool pool(1);
  VirtualRuntime rt;
  auto value = std::make_unique<int>(41);
  auto task = [](BlockingPool& pool, std::unique_ptr<int> value) -> awaitable<int> {
    bool ran = false;
    auto mark = [&ran] { ran = true; };
    co_await pool.run(mark);
    if (!ran) co_return -1;
    // A named callable: GCC 12 destroys some temporaries of a co_await expression twice.
    auto job = [v = std::move(value)] { return *v + 1; };
    co_return co_await pool.run(std::move(job));
  };
  // The test runtime waits for jobs in flight instead of treating the context as idle.
  EXPECT_EQ(rt.run(task(pool, std::move(value)), std::chrono::seconds(0)), 42);
}

// A job may hold the last owner of its pool (the agent's state owns the pool, and a job holds
// the state): the pool then goes away inside its own job.
TEST(AsyncBlockingPool, TheLastOwnerMayLetGoInsideAJob) {
  auto pool = std::make_shared<BlockingPool>(1);
  boost::asio::io_context io;
  bool resumed = false;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<BlockingPool> owner, bool& resumed) -> awaitable<void> {
        BlockingPool& pool = *owner;
        auto job = [owner = std::move(owner)]() mutable { owner.reset(); };
        co_await pool.run(std::move(job));
        resumed = true;
      }(std::move(pool), resumed),
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(resumed);
}

// start() runs the job while its caller goes on: here the job needs the caller to go on
// first, which would stall for good if the job only began at result().
TEST(AsyncBlockingPool, StartedJobRunsWhileTheCallerGoesOn) {
  BlockingPool pool(1);
  VirtualRuntime rt;
  struct Case {
    const char* what;
    bool wait_for_the_job;  // result() is called only after the job has returned
  } cases[] = {{"awaited while running", false}, {"awaited after it returned", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = [](BlockingPool& pool, bool wait_for_the_job) -> awaitable<int> {
      std::promise<void> went_on;
      std::promise<void> returned;
      auto job = [gate = went_on.get_future(), &returned]() mutable {
        if (gate.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -1;
        returned.set_value();
        return 7;
      };
      auto returned_future = returned.get_future();
      auto call = co_await pool.start(std::move(job));
      went_on.set_value();
      if (wait_for_the_job) returned_future.wait();
      co_return co_await call.result();
    };
    EXPECT_EQ(rt.run(task(pool, c.wait_for_the_job), std::chrono::seconds(0)), 7);
  }
}

TEST(AsyncBlockingPool, StartedJobsRethrowAndRunWhenNeverAwaited) {
  BlockingPool pool(1);
  VirtualRuntime rt;
  auto failing = [](BlockingPool& pool) -> awaitable<void> {
    auto call = co_await pool.start([] { throw std::runtime_error("listing failed"); });
    co_await call.result();
  };
  try {
    rt.run(failing(pool));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "listing failed");
  }

  auto ran = std::make_shared<std::promise<void>>();
  auto dropped = [](BlockingPool& pool, std::shared_ptr<std::promise<void>> ran) -> awaitable<void> {
    auto job = [ran] { ran->set_value(); };
    (void)co_await pool.start(std::move(job));
  };
  rt.run(dropped(pool, ran));
  EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Holds the jobs that wait on it until it is opened; counts those that arrived.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Polls `done` until it holds; false after a generous limit (a pool that never gets there).
template <class Pred>
bool eventually(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts `n` jobs at once that all hold a thread until the gate opens.
void hold_threads(BlockingPool& pool, boost::asio::io_context& io, Gate& gate, int n) {
  for (int i = 0; i < n; ++i) {
    boost::asio::co_spawn(
        io, [](BlockingPool& pool, Gate& gate) -> awaitable<void> { co_await pool.run([&gate] { gate.wait(); }); }(pool, gate),
        boost::asio::detached);
  }
}

// An idle program keeps no blocking threads: they start with the work and end after it.
TEST(AsyncBlockingPool, ThreadsStartOnDemandAndEndWhenIdle) {
  BlockingPool pool(8, std::chrono::milliseconds(50));
  EXPECT_EQ(pool.thread_count(), 0u);
  boost::asio::io_context io;
  Gate gate;
  hold_threads(pool, io, gate, 3);
  std::thread runtime([&io] { io.run(); });
  gate.wait_arrived(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.open();
  runtime.join();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  // And the pool works again afterwards.
  VirtualRuntime rt;
  auto again = [](BlockingPool& pool) -> awaitable<int> { co_return co_await pool.run([] { return 7; }); };
  EXPECT_EQ(rt.run(again(pool), std::chrono::seconds(0)), 7);
}

// A job beyond the limit waits for a busy thread instead of starting another.
TEST(AsyncBlockingPool, NoMoreThreadsThanTheLimit) {
  BlockingPool pool(2, std::chrono::seconds(30));
  boost::asio::io_context io;
  Gate gate;
  hold_threads(pool, io, gate, 5);
  std::thread runtime([&io] { io.run(); });
  gate.wait_arrived(2);
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  runtime.join();  // all five ran, two at a time
  EXPECT_EQ(pool.thread_count(), 2u);
}

// Jobs that come one after another (the printer check every few seconds) all run on the thread
// that finished the last one, so the threads a burst started run out of work and end.
TEST(AsyncBlockingPool, OneJobAtATimeKeepsOneThread) {
  BlockingPool pool(8, std::chrono::milliseconds(200));
  boost::asio::io_context io;
  Gate gate;
  hold_threads(pool, io, gate, 4);
  std::thread burst([&io] { io.run(); });
  gate.wait_arrived(4);
  gate.open();
  burst.join();
  ASSERT_EQ(pool.thread_count(), 4u);

  io.restart();
  std::set<std::thread::id> used;
  std::atomic<bool> shrunk{false};
  boost::asio::co_spawn(
      io,
      [](BlockingPool& pool, std::set<std::thread::id>& used, std::atomic<bool>& shrunk) -> awaitable<void> {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Back to back until the surplus threads have ended (a pool that hands work to any
        // waiting thread keeps them all alive).
        while (std::chrono::steady_clock::now() < limit) {
          auto job = [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return std::this_thread::get_id();
          };
          used.insert(co_await pool.run(std::move(job)));
          if (pool.thread_count() == 1) {
            shrunk = true;
            co_return;
          }
        }
      }(pool, used, shrunk),
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(shrunk);
  // Mostly one thread; on a loaded machine a job may be handed out while the last one's thread
  // is still on its way back to idle, and go to another. Never all four in turn.
  EXPECT_LT(used.size(), 4u);
}

// Jobs not yet started when the pool goes are dropped: their callers are destroyed without
// resuming. (Here the pool goes inside the running job, which holds its last owner.)
TEST(AsyncBlockingPool, JobsQueuedWhenThePoolGoesAreDropped) {
  auto pool = std::make_shared<BlockingPool>(1, std::chrono::seconds(30));
  boost::asio::io_context io;
  Gate gate;
  std::atomic<bool> second_ran{false};
  bool first_resumed = false, second_resumed = false;
  auto first = [](std::shared_ptr<BlockingPool> owner, Gate& gate, bool& resumed) -> awaitable<void> {
    BlockingPool& pool = *owner;
    auto job = [owner = std::move(owner), &gate]() mutable {
      gate.wait();
      owner.reset();
    };
    co_await pool.run(std::move(job));
    resumed = true;
  };
  auto second = [](BlockingPool& pool, std::atomic<bool>& ran, bool& resumed) -> awaitable<void> {
    co_await pool.run([&ran] { ran = true; });
    resumed = true;
  };
  boost::asio::co_spawn(io, first(pool, gate, first_resumed), boost::asio::detached);
  boost::asio::co_spawn(io, second(*pool, second_ran, second_resumed), boost::asio::detached);
  io.poll();  // both submitted; the second waits for the one thread
  gate.wait_arrived(1);
  pool.reset();
  gate.open();
  io.run();  // the dropped job's caller counted as work until it was destroyed
  EXPECT_TRUE(first_resumed);
  EXPECT_FALSE(second_ran);
  EXPECT_FALSE(second_resumed);
}

// Quitting does not wait for a spooler tool stuck in a frozen spooler: a bounded stop gives the
// running job so long, then leaves it to end on its thread and hand its result back then.
TEST(AsyncBlockingPool, ABoundedStopWaitsForTheRunningJobOnlySoLong) {
  struct Case {
    const char* name;
    bool job_ends;
    std::chrono::milliseconds limit;
    bool stopped;
  } cases[] = {
      {"a job that ends within the bound", true, std::chrono::minutes(10), true},
      {"a job that is stuck", false, std::chrono::milliseconds(20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingPool pool(2, std::chrono::seconds(30));
    boost::asio::io_context io;
    Gate gate;
    bool resumed = false;
    boost::asio::co_spawn(
        io, [](BlockingPool& pool, Gate& gate, bool& resumed) -> awaitable<void> {
          co_await pool.run([&gate] { gate.wait(); });
          resumed = true;
        }(pool, gate, resumed),
        boost::asio::detached);
    std::thread runtime([&io] { io.run(); });
    gate.wait_arrived(1);
    std::thread ender;
    if (c.job_ends) ender = std::thread([&gate] { gate.open(); });
    EXPECT_EQ(pool.stop(c.limit), c.stopped);
    if (ender.joinable()) ender.join();
    if (!c.stopped) {
      EXPECT_EQ(pool.thread_count(), 1u);  // still running, not abandoned half-way
      gate.open();
    }
    runtime.join();  // the job's result still reaches its caller
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

    // A stopped pool takes no more work: the caller is dropped, never resumed.
    io.restart();
    bool late_resumed = false;
    std::atomic<bool> late_ran{false};
    boost::asio::co_spawn(
        io, [](BlockingPool& pool, std::atomic<bool>& ran, bool& resumed) -> awaitable<void> {
          co_await pool.run([&ran] { ran = true; });
          resumed = true;
        }(pool, late_ran, late_resumed),
        boost::asio::detached);
    io.run();
    EXPECT_FALSE(late_ran);
    EXPECT_FALSE(late_resumed);
  }
}

}  // namespace
}  // namespace kelvra_core::util
