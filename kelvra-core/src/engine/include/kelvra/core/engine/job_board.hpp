#pragma once
// The engine's jobs as they run, and what it shows of itself: the ids of the jobs whose task
// runs (a task adds its own id when it starts and removes it when it ends; claiming counts
// them, reconciliation and the heartbeat skip them), the pending cancel requests (each kept
// until its job's task ends, waking the spooler watches that wait at that moment), and the
// published status with its job rows.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/engine/engine_status.hpp"
#include "kelvra/core/printing/records.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/notify.hpp"
#include "kelvra/core/util/async/watch.hpp"

namespace kelvra_core::engine {

class JobBoard {
 public:
  explicit JobBoard(util::WatchSender<EngineStatus> status);
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  // Adds the job to the running ones; false when a task already runs it.
  bool try_start(std::string_view job_id);
  // The job's task ended: its id, its cancel request and its row go, in that order.
  void end(std::string_view job_id);
  bool is_running(std::string_view job_id) const;
  std::size_t running_count() const { return running_.size(); }
  std::unordered_set<std::string> running_ids() const { return running_; }

  // Records a cancel request (again is a no-op), then wakes every watch waiting now.
  void request_cancel(std::string_view job_id);
  bool is_cancel_requested(std::string_view job_id) const;
  std::size_t cancel_requests() const { return cancels_.size(); }
  // Waits for `period`, or less when a cancel request arrives meanwhile. A request that
  // arrives while the caller is not waiting here stores no wake-up: the caller sees it above.
  // Cancelled (the losing side of a race), it just ends.
  boost::asio::awaitable<void> wait_for_cancel(util::Clock& clock, util::Clock::duration period);

  // Each change of the status below is a new status version, even one that changes nothing.
  // Sets the job's row to `phase` (moving it to the end), or removes it when `phase` is empty.
  void update_active_job(const api::ClaimedJob& job, std::string_view phase);
  // The realtime flag goes false; the loop calls it when the account was removed.
  void mark_status_revoked() { set_connected(false); }
  void set_connected(bool connected);
  bool connected() const;
  void set_printers(std::vector<printing::Printer> printers);
  void set_last_error(std::string text);
  void clear_last_error();
  EngineStatus status() const { return status_.borrow(); }
  util::WatchReceiver<EngineStatus> subscribe_status() const { return status_.subscribe(); }

 private:
  void remove_row(std::string_view job_id, std::optional<ActiveJob> row);

  std::unordered_set<std::string> running_;
  std::unordered_set<std::string> cancels_;
  util::Notify cancel_wakeup_;  // notify_waiters only
  util::WatchSender<EngineStatus> status_;
};

}  // namespace kelvra_core::engine
