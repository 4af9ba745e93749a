#include "kelvra/core/engine/reconcile.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <vector>

#include "kelvra/core/engine/claiming.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/job_task.hpp"
#include "kelvra/core/engine/printer_report.hpp"
#include "kelvra/core/engine/printer_sync.hpp"
#include "kelvra/core/engine/watch.hpp"

namespace kelvra_core::engine {

namespace {

constexpr std::string_view kRestartedReason = "agent_restarted";

// A listed job that no task of this engine works on, with the service's claim token.
boost::asio::awaitable<void> settle_listed_job(std::shared_ptr<Engine> engine, const api::InflightJob& job,
                                               const std::string& claim_token) {
  const JobTask task = engine->job_task();
  std::optional<Phase> phase = co_await engine->journal().journal_phase_of(job.id);

  if (!phase) {
    if (job.status == "transferring") {
      // Nothing reached the spooler: the service may hand the job out again.
      (void)co_await engine->tools().api->job_release(job.id, claim_token, std::string(kRestartedReason));
    } else {
      co_await report_final_status(task, job.id, claim_token, std::string(job_status::kUncertain),
                                   error_detail(error_code::kAgentStateLost));
    }
    co_return;
  }

  if (phase->is<Phase::Claimed>() || phase->is<Phase::Submitted>()) {
    // The job task starts again from the journal: from the top, or watching the spooler job.
    auto fresh = co_await engine->tools().api->job_download(job.id, claim_token);
    if (fresh.ok()) {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            run_job_task(engine, std::move(fresh).value()), boost::asio::detached);
    }
    co_return;
  }

  if (phase->is<Phase::Submitting>()) {
    // Whether the spooler took the job cannot be known.
    nlohmann::json detail = error_detail(error_code::kAgentInterrupted);
    JournalStore::Change record = [id = job.id, claim_token, detail](Journal& journal) {
      return journal_record(journal, id, claim_token, "", Phase::Done{std::string(job_status::kUncertain), false},
                            detail);
    };
    (void)co_await engine->journal().change(std::move(record));
    co_await report_final_status(task, job.id, claim_token, std::string(job_status::kUncertain),
                                 std::move(detail));
    co_return;
  }

  if (const auto* done = phase->get_if<Phase::Done>()) {
    // Sent again even when marked reported: the service still lists the job.
    nlohmann::json detail;
    std::function<void(const Journal&)> copy = [&](const Journal& journal) {
      auto it = journal.entries().find(job.id);
      if (it != journal.entries().end()) detail = it->second.detail;
    };
    co_await engine->journal().read(std::move(copy));
    co_await report_final_status(task, job.id, claim_token, done->status, std::move(detail));
  }
}

}  // namespace

std::optional<std::string> next_orphan_journal_id(const Journal& journal, const JobBoard& board,
                                                  const std::unordered_set<std::string>& listed, JournalCursor& cursor) {
  for (; cursor != journal.entries().end(); ++cursor) {
    const Entry& entry = cursor->second;
    if (listed.count(entry.job_id) != 0) continue;
    if (entry.phase.is<Phase::Done>()) continue;
    if (board.is_running(entry.job_id)) continue;  // journal, then running set: the one nesting
    std::string id = entry.job_id;
    ++cursor;
    return id;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> reconcile_with_server(std::shared_ptr<Engine> engine) {
  co_await heartbeat_tick(engine);
  // The forced report goes out once the listing is back; a frozen spooler holds up nothing here.
  PrinterSyncRequest forced{.force = true};
  co_await ask_for_printer_sync(engine, forced);

  // Jobs running when the list is asked for send their own final reports, even when they end
  // before it arrives: the list may still show them in flight.
  const std::unordered_set<std::string> running_at_request = engine->board().running_ids();
  // This reconciliation settles what was owed so far; what goes wrong from here owes another.
  engine->signals().clear_owed_reconciliation();
  auto inflight = co_await engine->tools().api->jobs_inflight();
  if (!inflight.ok()) {
    if (inflight.error().is<api::ApiError::Revoked>()) {
      engine->signals().revoke_notify.notify_one();
    } else {
      engine->signals().owe_reconciliation();
    }
  } else {
    const std::vector<api::InflightJob>& jobs = inflight.value();
    std::unordered_set<std::string> listed;
    for (const auto& job : jobs) listed.insert(job.id);

    auto left_to_settle = [&](const api::InflightJob& job) {
      if (running_at_request.count(job.id) != 0 || engine->board().is_running(job.id)) return false;
      return job.claim_token.has_value();  // nothing can be done for the job without it
    };
    // Every cancel first: settling a job may wait tens of seconds for the service.
    for (const auto& job : jobs) {
      if (job.cancel_requested && left_to_settle(job)) engine->board().request_cancel(job.id);
    }
    for (const auto& job : jobs) {
      if (left_to_settle(job)) co_await settle_listed_job(engine, job, *job.claim_token);
    }

    std::vector<std::string> orphans;
    std::function<void(const Journal&)> collect = [&](const Journal& journal) {
      JournalCursor cursor = journal.entries().begin();
      while (auto id = next_orphan_journal_id(journal, engine->board(), listed, cursor)) orphans.push_back(std::move(*id));
    };
    co_await engine->journal().read(std::move(collect));
    for (const std::string& id : orphans) {
      (void)co_await engine->journal().remove(id);  // a failed save keeps the change in memory
    }
  }

  co_await claim_jobs(engine);
}

}  // namespace kelvra_core::engine
