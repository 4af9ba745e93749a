#pragma once
// The spooler's job events for the whole agent: one subscription shared by every engine.
// While some watch waits for a spooler job, the events are read every read_interval (more
// often for a while after a watched job began printing or its impressions moved), and an
// event of a job wakes that job's watch at once instead of at its next 2 s poll. The watch then asks the spooler as on any poll, so the
// events only decide when, never what.
//
// - A subscription the spooler no longer knows (restarted, lease over) is made again; until
//   then, and whenever the spooler cannot be reached, the watches poll alone.
// - When events may have been missed (a new subscription, a read that failed, numbers that
//   skip), every waiting watch is woken once to ask.
// - Nothing is read while no watch waits. Each read runs on the blocking pool and returns at
//   once (the spooler does not hold it), so it holds no pool thread beyond a local round trip
//   and never keeps the agent from quitting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kelvra/core/printing/job_events.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/notify.hpp"

namespace kelvra_core::engine {

struct SpoolerEventsConfig {
  // How often the events are read while a watch waits: the most an event waits to be seen.
  util::Clock::duration read_interval = std::chrono::milliseconds(100);
  // How often instead while a watched job's end is near: the most its end waits to be seen.
  util::Clock::duration printing_read_interval = std::chrono::milliseconds(20);
  // How long the end counts as near after a watched job began printing (by its latest event
  // or its watch's latest query) or its watch saw its impressions move. A job that stays
  // printing without progress (a printer switched off) is read at read_interval again. Longer
  // than the watch's 2 s poll, so that a job that moves at every poll stays near its end.
  util::Clock::duration printing_fast_for = std::chrono::seconds(5);
  // The pause after a failure to subscribe or to read (the spooler is down or restarting).
  util::Clock::duration retry_after = std::chrono::seconds(1);
};

namespace detail {
class SpoolerEventsState;
}

// A watch's hold on the events of one spooler job; it lets go when destroyed.
class SpoolerJobWake {
 public:
  SpoolerJobWake(SpoolerJobWake&& other) noexcept = default;
  SpoolerJobWake& operator=(SpoolerJobWake&&) = delete;
  ~SpoolerJobWake();

  // Forgets the wake-up stored so far: the caller is about to ask the spooler anyway.
  void clear() const;
  // What the watch's query found (its events may have begun before the subscription): a job
  // that began printing or whose impressions moved has the events read more often for a while.
  void note_state(const printing::JobState& state) const;
  // Completes once the job had an event since the last clear() (at once when it had one).
  // Cancellation (the losing side of `||`) loses nothing: the wake-up stays stored, and the
  // wait just ends, without an exception.
  boost::asio::awaitable<void> changed() const;

 private:
  friend class SpoolerEvents;
  SpoolerJobWake(std::shared_ptr<detail::SpoolerEventsState> state, std::int32_t job_id,
                 std::shared_ptr<util::Notify> notify);

  std::shared_ptr<detail::SpoolerEventsState> state_;
  std::int32_t job_id_ = 0;
  std::shared_ptr<util::Notify> notify_;
};

class SpoolerEvents {
 public:
  // Starts the reader on `executor`.
  SpoolerEvents(boost::asio::any_io_executor executor, std::shared_ptr<printing::JobEventFeed> feed,
                std::shared_ptr<util::Clock> clock, std::shared_ptr<util::BlockingPool> blocking,
                SpoolerEventsConfig config = {});
  // Ends the reader at its next turn.
  ~SpoolerEvents();
  SpoolerEvents(const SpoolerEvents&) = delete;
  SpoolerEvents& operator=(const SpoolerEvents&) = delete;

  // Wakes for the events of the spooler job with this id, until the result is destroyed.
  SpoolerJobWake wake_for(std::int32_t spooler_job_id);

  // Subscriptions made so far.
  std::size_t subscriptions() const;

 private:
  std::shared_ptr<detail::SpoolerEventsState> state_;
};

}  // namespace kelvra_core::engine
