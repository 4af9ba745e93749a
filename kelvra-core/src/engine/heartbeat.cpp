#include "kelvra/core/engine/heartbeat.hpp"

#include <functional>
#include <unordered_set>
#include <vector>

#include "kelvra/core/engine/claiming.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/owed_cancel.hpp"
#include "kelvra/core/engine/watch.hpp"

namespace kelvra_core::engine {

std::optional<PendingReport> next_pending_report(const Journal& journal, JournalCursor& cursor) {
  for (; cursor != journal.entries().end(); ++cursor) {
    const Entry& entry = cursor->second;
    const auto* done = entry.phase.get_if<Phase::Done>();
    if (!done || done->reported) continue;
    PendingReport report{entry.job_id, entry.claim_token, done->status, entry.detail};
    ++cursor;
    return report;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> heartbeat_tick(std::shared_ptr<Engine> engine) {
  if (engine->journal().unwritable()) {
    // Claiming waits until the journal can be written: try a rewrite (success lifts the stop).
    JournalStore::Change save = [](Journal& journal) { return journal_save(journal); };
    (void)co_await engine->journal().change(std::move(save));
  }

  // Owed spooler cancels are tried beside the heartbeat, which never waits for the spooler.
  co_await retry_owed_cancels(engine);

  auto reply = co_await engine->tools().api->send_heartbeat(engine->tools().device);
  if (!reply.ok()) {
    if (reply.error().is<api::ApiError::Revoked>()) engine->signals().revoke_notify.notify_one();
    std::string text = reply.error().to_string();
    engine->board().set_last_error(std::move(text));
    co_return;
  }
  engine->board().clear_last_error();

  for (const std::string& id : reply.value().cancel_job_ids) engine->board().request_cancel(id);

  // A running job task still sends its own report; one sender per report. The running set is
  // copied first, so it is not read inside the journal's lock.
  const std::unordered_set<std::string> running = engine->board().running_ids();
  std::vector<PendingReport> pending;
  std::function<void(const Journal&)> collect = [&](const Journal& journal) {
    JournalCursor cursor = journal.entries().begin();
    while (auto report = next_pending_report(journal, cursor)) {
      if (running.count(report->job_id) == 0) pending.push_back(std::move(*report));
    }
  };
  co_await engine->journal().read(std::move(collect));
  // One after the other, each with its own retries; the lock is not held meanwhile.
  const JobTask task = engine->job_task();
  for (PendingReport& report : pending) {
    co_await report_final_status(task, std::move(report.job_id), std::move(report.claim_token),
                                 std::move(report.status), std::move(report.detail));
  }

  if (reply.value().queued > 0) co_await claim_jobs(engine);
}

}  // namespace kelvra_core::engine
