/*
 * Time moves only when a test calls `advance_to`. `wait_until` parks a coroutine's handler in the
 * shared core's sleeper list under its deadline. `advance_to` moves `now` forward, takes the
 * sleepers that are due under the core's mutex, and completes them outside the lock. The core is
 * held by shared_ptr, so pending waits keep it alive.
 */
#include "virtual_clock.hpp"

#include <algorithm>
#include <list>
#include <vector>

namespace kelvra_core::util {

namespace {

boost::asio::awaitable<boost::system::error_code> sleep_impl(std::shared_ptr<detail::VirtualClockCore> core,
                                                             Clock::time_point deadline) {
  auto until_deadline = [&](detail::Waker handler) {
    {
      std::lock_guard lock(core->mutex);
      // The check and the parking happen under one lock, so an `advance_to` cannot slip in between
      // and miss this sleeper. A deadline already reached completes at once.
      if (deadline > core->now) {
        detail::park(std::move(handler), core, &detail::VirtualClockCore::sleepers, deadline);
        return;
      }
    }
    detail::complete(std::move(handler));
  };
  auto [ec] = co_await detail::initiate_wait(until_deadline);
  co_return ec;
}

}  // namespace

VirtualClock::~VirtualClock() {
  // Declared before the lock, so the taken handlers are destroyed after the mutex is released.
  std::list<detail::WaitList<time_point>::Entry> sleepers;
  std::lock_guard lock(core_->mutex);
  sleepers = core_->sleepers.take_all();
}

boost::asio::awaitable<boost::system::error_code> VirtualClock::wait_until(time_point deadline) {
  return sleep_impl(core_, deadline);
}

void VirtualClock::advance_to(time_point tp) {
  std::vector<detail::WaitList<time_point>::Entry> due;
  {
    std::lock_guard lock(core_->mutex);
    // `now` never moves backwards; an earlier `tp` only completes sleepers that are already due.
    if (tp > core_->now) core_->now = tp;
    const time_point now = core_->now;
    due = core_->sleepers.take_if([now](time_point deadline) { return deadline <= now; });
  }
  // Due sleepers complete in deadline order. The sort is stable, so equal deadlines keep the order
  // in which take_if returned them: deadlines 3, 1, 3 complete as 1, 3, 3.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.payload < b.payload; });
  for (auto& e : due) detail::complete(std::move(e.handler));
}

// The earliest deadline among parked sleepers, or nullopt when none are parked.
std::optional<Clock::time_point> VirtualClock::next_deadline() const {
  std::lock_guard lock(core_->mutex);
  std::optional<time_point> next;
  for (const auto& e : core_->sleepers.entries()) {
    if (!next || e.payload < *next) next = e.payload;
  }
  return next;
}

}  // namespace kelvra_core::util
