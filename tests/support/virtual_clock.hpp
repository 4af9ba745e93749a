#pragma once
// A clock for tests: it moves only when told (advance(), advance_to()); firing a deadline posts
// the resumption of its sleepers to their executors, earliest deadline first and, for equal
// deadlines, in the order they started sleeping. It is thread-safe.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/detail/wait_list.hpp"

namespace kelvra_core::util {

namespace detail {

struct VirtualClockCore {
  std::mutex mutex;
  Clock::time_point now;
  Clock::time_point start;
  Clock::system_time system_start;
  WaitList<Clock::time_point> sleepers;  // payload: the deadline
};

}  // namespace detail

class VirtualClock final : public Clock {
 public:
  // A fixed start keeps tests reproducible: steady time 1000 h after its epoch, wall time
  // 2026-01-01T00:00:00Z.
  static constexpr time_point kDefaultStart = time_point(std::chrono::hours(1000));
  static constexpr system_time kDefaultSystemStart =
      system_time(std::chrono::seconds(1767225600));

  explicit VirtualClock(time_point start = kDefaultStart,
                        system_time system_start = kDefaultSystemStart)
      : core_(std::make_shared<detail::VirtualClockCore>()) {
    core_->now = start;
    core_->start = start;
    core_->system_start = system_start;
  }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  // Sleepers still waiting are destroyed without being resumed.
  ~VirtualClock() override;

  time_point now() const override {
    std::lock_guard lock(core_->mutex);
    return core_->now;
  }

  system_time system_now() const override {
    std::lock_guard lock(core_->mutex);
    return core_->system_start +
           std::chrono::duration_cast<system_time::duration>(core_->now - core_->start);
  }

  // Moves the time forward by d and fires every deadline reached.
  void advance(duration d) { advance_to(deadline_after(d)); }

  // Moves the time to tp (never backwards) and fires every deadline reached. Sleepers resume
  // only when their executor runs; a sleep they start then counts from tp.
  void advance_to(time_point tp);

  // The earliest deadline of a sleep in progress.
  std::optional<time_point> next_deadline() const;

  std::size_t sleeper_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->sleepers.size();
  }

 protected:
  boost::asio::awaitable<boost::system::error_code> wait_until(time_point deadline) override;

 private:
  std::shared_ptr<detail::VirtualClockCore> core_;
};

}  // namespace kelvra_core::util
