/*
 * Keeps the engine's set of running jobs and cancel requests, and mirrors active jobs, connection,
 * printers and last error into a watched EngineStatus. try_start and end bracket one job's run,
 * and end also drops its cancel request and status row. request_cancel wakes every current
 * wait_for_cancel, so each waiter must recheck is_cancel_requested for its own job. Each setter
 * changes the status in one send_modify.
 */
#include "kelvra/core/engine/job_board.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>

namespace kelvra_core::engine {

JobBoard::JobBoard(util::WatchSender<EngineStatus> status) : status_(std::move(status)) {}

// insert's second is false when the id is already present, so only the first caller for a job gets
// true.
bool JobBoard::try_start(std::string_view job_id) { return running_.insert(std::string(job_id)).second; }

void JobBoard::end(std::string_view job_id) {
  running_.erase(std::string(job_id));
  cancels_.erase(std::string(job_id));
  // nullopt removes the job's row without adding a new one.
  remove_row(job_id, std::nullopt);
}

bool JobBoard::is_running(std::string_view job_id) const { return running_.count(std::string(job_id)) != 0; }

void JobBoard::request_cancel(std::string_view job_id) {
  cancels_.insert(std::string(job_id));
  cancel_wakeup_.notify_waiters();
}

bool JobBoard::is_cancel_requested(std::string_view job_id) const {
  return cancels_.count(std::string(job_id)) != 0;
}

boost::asio::awaitable<void> JobBoard::wait_for_cancel(util::Clock& clock, util::Clock::duration period) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The || operator finishes when either side does and cancels the other, so this returns after
  // `period` or at the first cancel wakeup, whichever comes first.
  co_await (clock.sleep_for(period, util::cancel_quietly) || cancel_wakeup_.notified(util::cancel_quietly));
}

void JobBoard::update_active_job(const api::ClaimedJob& job, std::string_view phase) {
  std::optional<ActiveJob> row;
  // An empty phase leaves row unset, so the job's row is only removed; a job without a printer
  // name shows an empty one.
  if (!phase.empty()) row = ActiveJob{job.id, job.printer_system_name.value_or(std::string()), std::string(phase), job.title};
  remove_row(job.id, std::move(row));
}

// Removes the job's row, then appends `row` when there is one; one status version.
void JobBoard::remove_row(std::string_view job_id, std::optional<ActiveJob> row) {
  status_.send_modify([&](EngineStatus& status) {
    auto& rows = status.active_jobs;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const ActiveJob& r) { return r.id == job_id; }),
               rows.end());
    if (row) rows.push_back(std::move(*row));
  });
}

void JobBoard::set_connected(bool connected) {
  status_.send_modify([connected](EngineStatus& status) { status.connected = connected; });
}

bool JobBoard::connected() const {
  return status_.read([](const EngineStatus& status) { return status.connected; });
}

void JobBoard::set_printers(std::vector<printing::Printer> printers) {
  status_.send_modify([&](EngineStatus& status) { status.printers = std::move(printers); });
}

void JobBoard::set_last_error(std::string text) {
  status_.send_modify([&](EngineStatus& status) { status.last_error = std::move(text); });
}

void JobBoard::clear_last_error() {
  status_.send_modify([](EngineStatus& status) { status.last_error.reset(); });
}

}  // namespace kelvra_core::engine
