#include "kelvra/core/util/async/async_mutex.hpp"
#include "virtual_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra_core::util {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Holds the lock across a sleep, noting when it got and gave it.
awaitable<void> hold(AsyncMutex& m, std::shared_ptr<Clock> clock, std::string name, std::vector<std::string>& log) {
  auto guard = co_await m.lock();
  log.push_back(name + "+");
  co_await clock->sleep_for(1s);
  log.push_back(name + "-");
}

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensionsInTheOrderAsked) {
  VirtualRuntime rt;
  AsyncMutex m;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) rt.spawn(hold(m, rt.clock(), name, log));
  rt.run_for(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_TRUE(m.try_lock().owns_lock());  // free again at the end
}

TEST(AsyncMutex, AReleaseHandsTheLockToTheFirstWaiterNotToALateComer) {
  VirtualRuntime rt;
  AsyncMutex m;
  std::vector<std::string> log;
  auto first = m.try_lock();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(m.try_lock().owns_lock());
  rt.spawn(hold(m, rt.clock(), "waiter", log));
  rt.poll();
  first.unlock();
  EXPECT_FALSE(m.try_lock().owns_lock());  // already the waiter's, before it has even resumed
  rt.run_for(2s);
  EXPECT_EQ(log, (std::vector<std::string>{"waiter+", "waiter-"}));
}

}  // namespace
}  // namespace kelvra_core::util
