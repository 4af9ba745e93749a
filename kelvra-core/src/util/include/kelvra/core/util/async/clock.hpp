#pragma once
// The injected clock: everything that waits or reads the time goes through a Clock, so that
// tests can run timing rules in virtual time.
//
// Guarantees:
// - now() is monotonic (std::chrono::steady_clock, CLOCK_MONOTONIC on Linux: it does not
//   advance while the computer sleeps). system_now() is the wall clock, for timestamps that
//   are written out.
// - sleep_until(tp) completes once now() >= tp; a deadline already reached completes at once
//   (after a round trip through the executor, so a loop of such sleeps still yields).
// - Sleeps honour Asio per-operation cancellation: a cancelled sleep throws
//   boost::system::system_error(operation_aborted), so `clock->sleep_for(d) || other()` from
//   boost::asio::experimental::awaitable_operators and cancellation slots work.
// - real_clock() is the process's real clock (steady_timer based).
// The tests' virtual clock lives with the test support (tests/support/virtual_clock.hpp).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace kelvra_core::util {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using system_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  virtual system_time system_now() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  // Sleeps until now() + d (the deadline is taken when sleep_for is called).
  boost::asio::awaitable<void> sleep_for(duration d) { return sleep_until(deadline_after(d)); }

  // now() + d, saturating instead of overflowing.
  time_point deadline_after(duration d) const {
    const time_point t = now();
    if (d > time_point::max() - t) return time_point::max();
    return t + d;
  }
};

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  system_time system_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

// The real clock, shared by the whole process.
inline std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace kelvra_core::util
