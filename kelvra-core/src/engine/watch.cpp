#include "kelvra/core/engine/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/owed_cancel.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_core::engine {

namespace {

using Counts = std::pair<std::optional<uint32_t>, std::optional<uint32_t>>;

// What one watch knows between its turns.
struct WatchState {
  std::optional<Counts> last_reported;  // counts of the last accepted "printing" report
  std::optional<util::Clock::time_point> lost_since;
  bool printing_seen = false;
  bool printing_seen_at_cancel = false;
  bool cancel_done = false;
};

std::string_view cancelled_code(const WatchState& s) {
  if (!s.cancel_done) return error_code::kCancelledOnComputer;  // nobody here cancelled it
  return s.printing_seen_at_cancel ? error_code::kCancelledAfterStart : error_code::kCancelledByUser;
}

// The spooler's events of this job, when the agent has them and the id is a spooler id.
std::optional<SpoolerJobWake> spooler_wake(JobTask task, std::string_view os_job_id) {
  if (!task.tools.spooler_events) return std::nullopt;
  std::int32_t id = 0;
  const auto [end, ec] = std::from_chars(os_job_id.data(), os_job_id.data() + os_job_id.size(), id);
  if (ec != std::errc() || end != os_job_id.data() + os_job_id.size()) return std::nullopt;
  return task.tools.spooler_events->wake_for(id);
}

// Until the next poll, or at once when a cancel request or an event of the job arrives, or
// the engine stops.
boost::asio::awaitable<void> wait_for_next_turn(JobTask task, const std::optional<SpoolerJobWake>& wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto polled = task.board.wait_for_cancel(*task.tools.clock, task.tools.config.job_poll_interval);
  auto stopped = task.loop.wait_stopped();
  if (!wake) {
    co_await (std::move(polled) || std::move(stopped));
    co_return;
  }
  auto changed = wake->changed();
  co_await (std::move(polled) || std::move(changed) || std::move(stopped));
}

}  // namespace

printing::PrintResult<printing::JobState> query_job_state_blocking(printing::PrintBackend& backend,
                                                                   std::string printer, std::string os_job_id) {
  return backend.query_job_state(printer, os_job_id);
}

printing::PrintResult<util::Unit> cancel_job_blocking(printing::PrintBackend& backend, std::string printer,
                                                      std::string os_job_id) {
  return backend.cancel_job(printer, os_job_id);
}

namespace {

// The job is reported "uncertain" from here on. Should the spooler still hold it (a scheduler
// that comes back), it must not print: the user may already have sent it again. Whether the
// spooler settled the cancel (gone, finished or cancelled) or it stays owed.
boost::asio::awaitable<CancelAttempt> cancel_given_up(JobTask task, std::string printer, std::string os_job_id) {
  auto attempt = [backend = task.tools.backend, printer = std::move(printer), os_job_id = std::move(os_job_id)] {
    return cancel_until_answered_blocking(*backend, printer, os_job_id);
  };
  try {
    co_return co_await task.tools.blocking->run(std::move(attempt));
  } catch (const std::exception& e) {
    co_return CancelAttempt{false, std::string(e.what())};
  }
}

}  // namespace

boost::asio::awaitable<JobOutcome> watch_print_job(JobTask task, api::ClaimedJob job, std::string os_job_id) {
  using printing::JobState;
  const std::string printer = job.printer_system_name.value_or("");
  WatchState s;
  const std::optional<SpoolerJobWake> wake = spooler_wake(task, os_job_id);

  for (;;) {
    // A stopped engine's watch ends between turns, the entry left Submitted: the account's next
    // run follows the spooler job from there. (A queue that stays stopped would hold it for ever.)
    if (task.loop.stopped()) {
      util::log::info(kLog, "job {}: engine stopped; left for the account's next run", job.id);
      co_return util::Unit{};
    }
    // Whatever woke this turn is seen by its query.
    if (wake) wake->clear();

    // 1. A standing cancel request: cancel, and again on every turn until a call succeeds.
    if (!s.cancel_done && task.board.is_cancel_requested(job.id)) {
      s.printing_seen_at_cancel = s.printing_seen;
      auto cancel = [backend = task.tools.backend, printer, os_job_id] {
        return cancel_job_blocking(*backend, printer, os_job_id);
      };
      auto cancelled = co_await task.tools.blocking->run(std::move(cancel));
      s.cancel_done = cancelled.ok();
    }

    // 2. Query; a failed query counts as "not found".
    auto query = [backend = task.tools.backend, printer, os_job_id] {
      return query_job_state_blocking(*backend, printer, os_job_id);
    };
    auto queried = co_await task.tools.blocking->run(std::move(query));
    const JobState state = queried ? std::move(queried).value() : JobState(JobState::NotFound{});
    if (wake) wake->note_state(state);

    // 3. The lost timer runs only through an unbroken series of "not found".
    if (!state.is<JobState::NotFound>()) s.lost_since.reset();

    // 4. By state.
    if (state.is<JobState::Pending>()) {
      task.board.update_active_job(job, "sending");
    } else if (const auto* printing = state.get_if<JobState::Printing>()) {
      s.printing_seen = true;
      task.board.update_active_job(job, "printing");
      const Counts counts{printing->impressions, printing->total};
      if (!s.last_reported || *s.last_reported != counts) {
        auto answer = co_await task.tools.api->job_status(job.id, job.claim_token, std::string(job_status::kPrinting),
                                                      printing_detail(os_job_id, counts.first, counts.second));
        // Only an accepted report is remembered, so a refused one goes again next turn.
        if (answer) s.last_reported = counts;
      }
    } else if (state.is<JobState::Completed>()) {
      co_await finish_job(task, job, std::string(job_status::kCompleted), completed_detail(os_job_id));
      co_return util::Unit{};
    } else if (const auto* aborted = state.get_if<JobState::Aborted>()) {
      util::log::warn(kLog, "job {}: the spooler aborted job {} ({}); failed", job.id, os_job_id, aborted->reasons);
      co_await finish_job(task, job, std::string(job_status::kFailed),
                          spooler_error_detail(error_code::kPrinterError, aborted->reasons, os_job_id));
      co_return util::Unit{};
    } else if (state.is<JobState::Cancelled>()) {
      co_await finish_job(task, job, std::string(job_status::kCancelled),
                          spooler_error_detail(cancelled_code(s), os_job_id));
      co_return util::Unit{};
    } else {  // NotFound
      const auto now = task.tools.clock->now();
      if (!s.lost_since) s.lost_since = now;
      if (now - *s.lost_since >= task.tools.config.job_lost_after) {
        const CancelAttempt cancel = co_await cancel_given_up(task, printer, os_job_id);
        std::optional<std::string> owed;
        if (!cancel.error) {
          util::log::info(kLog, "job {}: cancelled lost spooler job {}", job.id, os_job_id);
        } else if (cancel.answered) {
          util::log::info(kLog, "job {}: could not cancel lost spooler job {}: {}", job.id, os_job_id, *cancel.error);
        } else {
          // Logged here once; it is tried again quietly until the spooler answers.
          util::log::info(kLog, "job {}: could not cancel lost spooler job {}: {}; owed until the spooler answers",
                          job.id, os_job_id, *cancel.error);
          owed = os_job_id;
        }
        util::log::warn(kLog, "job {}: the spooler lost job {}; uncertain", job.id, os_job_id);
        co_await finish_job(task, job, std::string(job_status::kUncertain),
                            spooler_error_detail(error_code::kOsJobLost, os_job_id), std::move(owed));
        co_return util::Unit{};
      }
    }

    // 5. Until the next poll, or at once when a cancel request or a spooler event of the job
    // wakes this watch.
    co_await wait_for_next_turn(task, wake);
  }
}

}  // namespace kelvra_core::engine
