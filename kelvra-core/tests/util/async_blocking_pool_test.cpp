#include "kelvra/core/util/async/blocking_pool.hpp"
#include "virtual_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace kelvra_core::util
