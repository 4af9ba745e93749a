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
//   boost::asio::experimental::awaitable_operators and cancellation slots work. The forms
//   that take `cancel_quietly` just end when cancelled (see cancel_quietly.hpp).
// - real_clock() is the process's real clock (steady_timer based).
// The tests' virtual clock lives with the test support (tests/support/virtual_clock.hpp).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>

#include "kelvra/core/util/async/cancel_quietly.hpp"

namespace kelvra_core::util {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using system_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  virtual system_time system_now() const = 0;

  // Sleeps until now() >= deadline.
  boost::asio::awaitable<void> sleep_until(time_point deadline) { return throw_if_aborted(wait_until(deadline)); }
  boost::asio::awaitable<void> sleep_until(time_point deadline, CancelQuietly) {
    return end_quietly(wait_until(deadline));
  }

  // Sleeps until now() + d (the deadline is taken when sleep_for is called).
  boost::asio::awaitable<void> sleep_for(duration d) { return sleep_until(deadline_after(d)); }
  boost::asio::awaitable<void> sleep_for(duration d, CancelQuietly) {
    return sleep_until(deadline_after(d), cancel_quietly);
  }

  // now() + d, saturating instead of overflowing.
  time_point deadline_after(duration d) const {
    const time_point t = now();
    if (d > time_point::max() - t) return time_point::max();
    return t + d;
  }

 protected:
  // The sleep itself: completes with no error once now() >= deadline and with
  // operation_aborted when cancelled; never throws.
  virtual boost::asio::awaitable<boost::system::error_code> wait_until(time_point deadline) = 0;

 private:
  static boost::asio::awaitable<void> throw_if_aborted(boost::asio::awaitable<boost::system::error_code> wait) {
    const auto ec = co_await std::move(wait);
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
  static boost::asio::awaitable<void> end_quietly(boost::asio::awaitable<boost::system::error_code> wait) {
    (void)co_await std::move(wait);
  }
};

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  system_time system_now() const override { return std::chrono::system_clock::now(); }

 protected:
  boost::asio::awaitable<boost::system::error_code> wait_until(time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
};

// The real clock, shared by the whole process.
inline std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace kelvra_core::util
