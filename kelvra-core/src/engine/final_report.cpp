#include "kelvra/core/engine/final_report.hpp"

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_core::engine {

namespace {
constexpr int kFinalReportAttempts = 5;
}  // namespace

nlohmann::json empty_detail() { return nlohmann::json::object(); }

nlohmann::json error_detail(std::string_view code) { return {{"error_code", code}}; }

nlohmann::json error_detail(std::string_view code, std::string_view message) {
  return {{"error_code", code}, {"error_message", message}};
}

nlohmann::json spooler_error_detail(std::string_view code, std::string_view os_job_id) {
  return {{"error_code", code}, {"os_job_id", os_job_id}};
}

nlohmann::json spooler_error_detail(std::string_view code, std::string_view message, std::string_view os_job_id) {
  return {{"error_code", code}, {"error_message", message}, {"os_job_id", os_job_id}};
}

nlohmann::json completed_detail(std::string_view os_job_id) { return {{"os_job_id", os_job_id}}; }

nlohmann::json printing_detail(std::string_view os_job_id, std::optional<uint32_t> pages_printed,
                               std::optional<uint32_t> pages_total) {
  nlohmann::json detail = {{"os_job_id", os_job_id}, {"pages_printed", nullptr}, {"pages_total", nullptr}};
  if (pages_printed) detail["pages_printed"] = *pages_printed;
  if (pages_total) detail["pages_total"] = *pages_total;
  return detail;
}

bool is_retryable(const api::ApiError& error) {
  if (error.no_usable_answer()) return true;
  if (const auto* http = error.get_if<api::ApiError::Http>()) return http->status == 429 || http->status >= 500;
  return false;
}

std::string refusal_code(const api::ApiError& error) {
  if (const auto* http = error.get_if<api::ApiError::Http>()) return http->code;
  if (error.is<api::ApiError::Revoked>()) return "revoked";
  return error.to_string();
}

boost::asio::awaitable<void> finish_job(JobTask task, api::ClaimedJob job, std::string status,
                                        nlohmann::json detail, std::optional<std::string> owed_cancel) {
  // A failed write must not keep the service from hearing the outcome; the report is what
  // settles the job, and reconciliation copes with a stale entry.
  if (owed_cancel) {
    Entry entry{job.id, job.claim_token, job.printer_system_name.value_or(std::string()),
                Phase::Done{status, false}, unix_now(), detail, std::move(owed_cancel)};
    JournalStore::Change change = [entry = std::move(entry)](Journal& journal) {
      return journal_put(journal, entry);
    };
    (void)co_await task.journal.change(std::move(change));
  } else {
    Phase done = Phase::Done{status, false};  // a named local: GCC 12 mishandles the temporary in co_await
    (void)co_await task.journal.record_phase(job, std::move(done), detail);
  }
  co_await report_final_status(task, job.id, job.claim_token, std::move(status), std::move(detail));
}

boost::asio::awaitable<void> report_final_status(JobTask task, std::string job_id, std::string claim_token,
                                                 std::string status, nlohmann::json detail) {
  for (int attempt = 1; attempt <= kFinalReportAttempts; ++attempt) {
    if (attempt > 1) {
      // Another sender (the heartbeat, a reconciliation) may have settled it meanwhile; a
      // settled report is never sent again.
      const std::optional<Phase> phase = co_await task.journal.journal_phase_of(job_id);
      const auto* done = phase ? phase->get_if<Phase::Done>() : nullptr;
      if (done && done->reported) co_return;
    }
    auto answer = co_await task.tools.api->job_status(job_id, claim_token, status, detail);
    if (answer) {
      (void)co_await task.journal.mark_reported(job_id);
      co_return;
    }
    const api::ApiError& error = answer.error();
    if (is_retryable(error)) {
      // The wait also follows the last failure, so a give-up never comes sooner than 30 s. A
      // stopped engine leaves the report to the account's next run (the entry stays unreported).
      if (!co_await pause_unless_stopped(task, task.tools.config.retry_base * attempt)) co_return;
      continue;
    }
    if (error.is<api::ApiError::Revoked>()) task.loop.revoke_notify.notify_one();
    util::log::info(kLog, "final report for {} not accepted: {}", job_id, refusal_code(error));
    (void)co_await task.journal.mark_reported(job_id);
    co_return;
  }
}

}  // namespace kelvra_core::engine
