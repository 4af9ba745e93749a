#pragma once
// The engine loop's periodic timers. A timer is only a deadline: the loop checks it, takes a
// due tick and moves the deadline by the timer's rule for late ticks.
#include <chrono>

namespace kelvra_core::engine {

enum class LateTicks {
  // Every missed tick fires, one after another, until the timer is back on the schedule that
  // its start set.
  CatchUp,
  // One tick fires for all that were missed; the next is due a full period after it.
  Skip,
};

template <class TimePoint>
class LoopTimer {
 public:
  using Duration = typename TimePoint::duration;

  // The first tick is due at `start`.
  LoopTimer(TimePoint start, Duration period, LateTicks late) : next_(start), period_(period), late_(late) {}

  TimePoint deadline() const { return next_; }
  bool due(TimePoint now) const { return now >= next_; }

  // Takes the due tick at `now`.
  void take(TimePoint now) {
    next_ = late_ == LateTicks::CatchUp ? next_ + period_ : now + period_;
  }

 private:
  TimePoint next_;
  Duration period_;
  LateTicks late_;
};

}  // namespace kelvra_core::engine
