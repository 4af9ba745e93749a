#pragma once
// Test runtime: one io_context run on the test's thread and a VirtualClock, so that timing
// rules run in virtual time. For tests of any module.
//
//   VirtualRuntime rt;
//   auto clock = rt.clock();                 // std::shared_ptr<VirtualClock>, a Clock
//   rt.spawn(task(clock));                   // an exception ending the task fails the next poll
//   rt.run_until([&] { return done; }, 5min);
//   int v = rt.run(compute(clock));          // runs a coroutine to its end, returns its result
//
// run_until(pred, max): runs every ready handler until the io_context is idle (blocking-pool
// jobs in flight are waited for in real time, they are short); while pred() is false, jumps the
// clock to the next sleep deadline and repeats. When no deadline is left within max, the clock
// is moved to now + max, the io_context is run once more and pred() decides the result. So
// "four retries with waits of 4, 8 and 16 s" takes milliseconds, and run_for(d) lets exactly d
// of virtual time pass.
//
// Destroying the runtime destroys every coroutine still waiting (on a sleep, a channel, a
// notification or a watch), so a test may end while tasks still wait.
//
// A test that blocks some blocking-pool jobs on purpose (a frozen spooler, released by the test
// later) names how many are held with set_held_blocking_jobs(count): the runtime then runs and
// advances virtual time while that many are in flight, and waits only for the others.
//
// Real I/O (sockets to 127.0.0.1) is run when its completions are ready but not waited for,
// unless set_real_io_grace(d) is given: then an idle io_context that still has outstanding real
// work is given up to d of real time per step before the clock jumps.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kelvra/core/util/async/blocking_pool.hpp"
#include "virtual_clock.hpp"

namespace kelvra_core::util {

class VirtualRuntime {
 public:
  explicit VirtualRuntime(Clock::time_point start = VirtualClock::kDefaultStart,
                          Clock::system_time system_start = VirtualClock::kDefaultSystemStart)
      : clock_(std::make_shared<VirtualClock>(start, system_start)) {}
  VirtualRuntime(const VirtualRuntime&) = delete;
  VirtualRuntime& operator=(const VirtualRuntime&) = delete;

  boost::asio::io_context& io_context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  const std::shared_ptr<VirtualClock>& clock() const { return clock_; }

  void set_real_io_grace(std::chrono::milliseconds grace) { grace_ = grace; }

  // How many blocking jobs the test holds on purpose right now (asked at every step).
  void set_held_blocking_jobs(std::function<std::size_t()> count) { held_jobs_ = std::move(count); }

  // Starts a task; an exception that ends it is rethrown by the next poll().
  void spawn(boost::asio::awaitable<void> task);

  // Runs handlers until nothing is ready and no blocking job is in flight; returns how many ran.
  std::size_t poll();

  // See the top of this file. Returns pred() at the end.
  bool run_until(const std::function<bool()>& pred, Clock::duration max = std::chrono::hours(24));

  // Lets d of virtual time pass, running everything due meanwhile.
  void run_for(Clock::duration d);

  // Runs `task` to its end and returns its result (rethrows its exception). Throws
  // std::runtime_error when it has not ended within `max` of virtual time.
  template <class T>
  T run(boost::asio::awaitable<T> task, Clock::duration max = std::chrono::hours(24)) {
    struct State {
      bool done = false;
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto state = std::make_shared<State>();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), [state](std::exception_ptr e) {
        state->error = e;
        state->done = true;
      });
    } else {
      boost::asio::co_spawn(io_, std::move(task), [state](std::exception_ptr e, T v) {
        state->error = e;
        if (!e) state->value.emplace(std::move(v));
        state->done = true;
      });
    }
    if (!run_until([&] { return state->done; }, max)) {
      throw std::runtime_error("task did not finish within the virtual time limit");
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
  }

 private:
  void rethrow_failure() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  boost::asio::io_context io_;
  std::shared_ptr<VirtualClock> clock_;
  std::exception_ptr failure_;
  std::chrono::milliseconds grace_{0};
  std::function<std::size_t()> held_jobs_;
};

}  // namespace kelvra_core::util
