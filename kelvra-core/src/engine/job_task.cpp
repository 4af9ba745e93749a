#include "kelvra/core/engine/job_task.hpp"

#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/engine/owed_cancel.hpp"
#include "kelvra/core/engine/watch.hpp"
#include "kelvra/core/util/log.hpp"
#include "kelvra/core/util/random.hpp"
#include "kelvra/core/util/sanitize_id.hpp"

namespace kelvra_core::engine {

namespace {

constexpr int kDownloadAttempts = 4;
constexpr int kPrinterCheckAttempts = 4;  // answered listings without the printer before a job fails for it
constexpr int kConfirmAttempts = 5;
// Pauses while the spooler is looked for after a hand-over that failed (4 + 8 + 16 s).
constexpr int kHandoverPauses = 3;
// How long a job waits for a spooler that lists no printers at all (it is down or restarting)
// before it is given back: as long as a hand-over waits for a frozen spooler.
constexpr std::chrono::minutes kSpoolerAwayLimit{15};
// The release reason of a job given back because its claim could not be journalled.
constexpr std::string_view kJournalFailedReason = "journal_write_failed: ";
// The release reason of a job given back because the spooler stayed away.
constexpr std::string_view kSpoolerAwayReason = "spooler_unavailable: ";

std::string printer_name(const api::ClaimedJob& job) { return job.printer_system_name.value_or(""); }

// A fresh tag for one hand-over: a letter, then 128 bits from the system's random source in
// hexadecimal, so no two hand-overs of any agent on this spooler share one.
std::string new_handover_tag() {
  std::array<std::uint8_t, 16> bits{};
  util::random_bytes(bits);
  std::string tag = "k";
  for (std::uint8_t byte : bits) tag += fmt::format("{:02x}", byte);
  return tag;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A job ended by a service error: the shown text holds the error's display text, the log line
// its English form (as the download attempts log it).
JobFailure api_failure(std::string_view what, const api::ApiError& error) {
  return JobFailure(std::string(what) + error.to_string(), fmt::format("{}{}", what, fmt::streamed(error)));
}

}  // namespace

// ---- document file -------------------------------------------------------------------

std::filesystem::path spool_path(const std::filesystem::path& dir, std::string_view job_id) {
  return dir / ("job-" + util::sanitize_id(job_id) + ".pdf");
}

void remove_spool_file(const std::filesystem::path& dir, std::string_view job_id) {
  std::error_code ignored;
  std::filesystem::remove(spool_path(dir, job_id), ignored);
}

std::string hex_lower(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

DocumentCheck check_document(const api::DownloadedFile& file, std::optional<uint64_t> expected_size,
                             const std::optional<std::string>& expected_sha256) {
  using Kind = DocumentCheck::Kind;
  if (expected_size && *expected_size != 0 && *expected_size != file.size) return {Kind::Invalid};
  if (file.head != "%PDF-") return {Kind::Invalid};
  if (expected_sha256 && !equal_ignoring_ascii_case(hex_lower(file.sha256), *expected_sha256)) return {Kind::Corrupt};
  return {Kind::Ok};
}

// ---- spooler request -----------------------------------------------------------------

printing::PrintRequest build_print_request(std::filesystem::path document, std::string printer, uint32_t copies,
                                           const api::JobOptions& options) {
  printing::PrintRequest request;
  request.printer = std::move(printer);
  request.path = std::move(document);
  request.title = "Kelvra";
  request.copies = copies == 0 ? 1 : copies > 999 ? 999 : copies;
  if (options.color == "color") {
    request.color = printing::ColorMode::Color;
  } else if (options.color == "mono") {
    request.color = printing::ColorMode::Monochrome;
  } else {
    request.color = printing::ColorMode::PrinterDefault;
  }
  if (options.duplex == "one_sided") {
    request.sides = printing::Sides::OneSided;
  } else if (options.duplex == "two_sided_long") {
    request.sides = printing::Sides::TwoSidedLongEdge;
  } else if (options.duplex == "two_sided_short") {
    request.sides = printing::Sides::TwoSidedShortEdge;
  }
  if (options.paper && options.paper->is_object()) {
    const auto& paper = *options.paper;
    auto width = paper.find("width_mm");
    auto height = paper.find("height_mm");
    if (width != paper.end() && height != paper.end() && width->is_number() && height->is_number()) {
      printing::Paper p;
      p.width_mm = width->get<double>();
      p.height_mm = height->get<double>();
      if (auto name = paper.find("name"); name != paper.end() && name->is_string()) p.name = name->get<std::string>();
      request.paper = std::move(p);
    }
  }
  return request;
}

// ---- the job task ----------------------------------------------------------------------

boost::asio::awaitable<void> run_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job) {
  // `engine` only keeps the engine alive while the task runs; the task works with `task`.
  const JobTask task = engine->job_task();
  if (task.loop.stopped()) co_return;  // the account's next run takes the job over
  if (!task.board.try_start(job.id)) co_return;  // another task runs this job

  JobOutcome outcome = util::Unit{};
  try {
    outcome = co_await process_job(task, job);
  } catch (const std::exception& e) {
    // A failed blocking call surfaces as an exception; it ends the job like any error.
    outcome = util::Err(std::string(e.what()));
  }
  if (!outcome) {
    util::log::warn(kLog, "job {}: {}", job.id, outcome.error().logged);
    task.board.set_last_error(outcome.error().shown);
    // An entry left short of Done is settled with the service by a reconciliation, which is
    // owed from now on rather than only at the next reconnect.
    const std::optional<Phase> left = co_await task.journal.journal_phase_of(job.id);
    if (left && !left->is<Phase::Done>()) task.loop.owe_reconciliation();
  }

  remove_spool_file(task.tools.temp_dir, job.id);
  task.board.end(job.id);
  task.loop.claim_notify.notify_one();
  // A spooler job given up on may have left a cancel owed: it is followed from now on.
  if (!task.loop.stopped()) co_await retry_owed_cancels(std::move(engine));
}

namespace {

// The engine stopped while the job waited: it ends here without another step, its journal
// entry as it is, for the account's next run to take over.
JobOutcome left_for_next_run(const api::ClaimedJob& job) {
  util::log::info(kLog, "job {}: engine stopped; left for the account's next run", job.id);
  return util::Unit{};
}

// A job whose step could not be journalled before anything reached the spooler is not kept:
// a crash would forget it (or, with a Submitting entry left in memory, report it "uncertain"
// though it never reached the spooler). Its entry goes, it goes back to the service, and no
// more jobs are claimed until the journal can be written again.
boost::asio::awaitable<JobOutcome> give_back_unjournalled(JobTask task, const api::ClaimedJob& job,
                                                          std::error_code write_error) {
  task.journal.set_unwritable();
  (void)co_await task.journal.remove(job.id);
  (void)co_await task.tools.api->job_release(job.id, job.claim_token,
                                             std::string(kJournalFailedReason) + write_error.message());
  co_return util::Err(write_error.message());
}

// Confirms "sending" with the service. nullopt: go on and print; otherwise the outcome
// with which the job ends (already finished, given back, or an error).
boost::asio::awaitable<std::optional<JobOutcome>> confirm_sending(JobTask task, const api::ClaimedJob& job) {
  for (int c = 0; c < kConfirmAttempts; ++c) {
    auto answer = co_await task.tools.api->job_status(job.id, job.claim_token, std::string(job_status::kSending),
                                                  empty_detail());
    if (answer) {
      if (answer->cancel_requested || task.board.is_cancel_requested(job.id)) {
        co_await finish_job(task, job, std::string(job_status::kCancelled),
                            error_detail(error_code::kCancelledByUser));
        co_return JobOutcome(util::Unit{});
      }
      co_return std::nullopt;
    }
    const api::ApiError& error = answer.error();
    if (is_retryable(error)) {
      if (c + 1 < kConfirmAttempts) {
        if (!co_await pause_unless_stopped(task, task.tools.config.retry_base * (c + 1))) {
          co_return left_for_next_run(job);
        }
        continue;
      }
      // The entry stays Claimed: reconciliation settles it with the service later.
      co_return JobOutcome(util::Err(api_failure("could not confirm with server, not printing: ", error)));
    }
    if (error.is<api::ApiError::Revoked>()) task.loop.revoke_notify.notify_one();
    const auto ec = co_await task.journal.remove(job.id);
    if (ec) co_return JobOutcome(util::Err(ec.message()));
    util::log::info(kLog, "job {} no longer ours: {}", job.id, refusal_code(error));
    co_return JobOutcome(util::Unit{});
  }
  co_return JobOutcome(util::Unit{});  // not reached
}

// How a job task's pause ended.
enum class PauseEnd { Elapsed, Cancelled, Stopped };

// Waits until `period` has passed, or less when the job's own cancel request arrives or the
// engine stops. Another job's cancel wakes the wait early; it then waits on to its deadline.
boost::asio::awaitable<PauseEnd> pause_for_own_cancel(JobTask task, const std::string& job_id,
                                                      util::Clock::duration period) {
  const util::Clock::time_point deadline = task.tools.clock->now() + period;
  for (;;) {
    if (task.board.is_cancel_requested(job_id)) co_return PauseEnd::Cancelled;
    const util::Clock::time_point now = task.tools.clock->now();
    if (now >= deadline) co_return PauseEnd::Elapsed;
    if (!co_await pause_for_cancel_unless_stopped(task, deadline - now)) co_return PauseEnd::Stopped;
  }
}

// The printers as listed, or why they could not be (the spooler did not answer at all).
boost::asio::awaitable<printing::PrintResult<std::vector<printing::Printer>>> printers_listed(PrinterListing listing) {
  try {
    co_return co_await listing.result();
  } catch (const std::exception& e) {
    co_return util::Err(printing::PrintError(e.what()));
  }
}

// The printer must exist here, by exactly this name. A spooler that is restarting lists
// nothing for a moment, so a missing printer is looked for again (after 4, 8 and 16 s, as a
// download is retried) before the job fails: a restart costs no job, a printer that is really
// gone costs half a minute. A listing that fails says nothing of the printer: the spooler is
// away, and it is waited for (every 16 s at most) as long as a frozen one would be, then the
// job goes back to the service. A cancel request meanwhile ends the job at once. nullopt: the
// printer is there.
boost::asio::awaitable<std::optional<JobOutcome>> check_printer(JobTask task, const api::ClaimedJob& job,
                                                                PrinterListing first) {
  const std::string printer = printer_name(job);
  const util::Clock::time_point away_until = task.tools.clock->now() + kSpoolerAwayLimit;
  bool away_logged = false;
  int missing = 0;  // answered listings without the printer
  for (int a = 0;; ++a) {
    // The first listing ran beside the "claimed" write; a retry lists afresh.
    printing::PrintResult<std::vector<printing::Printer>> listed = util::Err(printing::PrintError(""));
    if (a == 0) {
      listed = co_await printers_listed(std::move(first));
    } else {
      PrinterListing again = co_await start_local_printers_listing(task.tools);
      listed = co_await printers_listed(std::move(again));
    }
    if (listed) {
      for (const auto& p : *listed) {
        if (p.name == printer) co_return std::nullopt;
      }
      if (++missing >= kPrinterCheckAttempts) {
        util::log::warn(kLog, "job {}: the spooler has no printer \"{}\"; failed", job.id, printer);
        co_await finish_job(task, job, std::string(job_status::kFailed),
                            error_detail(error_code::kPrinterNotFound, kPrinterNotFoundMessage));
        co_return JobOutcome(util::Unit{});
      }
    } else {
      const std::string why = listed.error().text();
      if (task.tools.clock->now() >= away_until) {
        // Given back for a later try, here or elsewhere; no final status.
        (void)co_await task.tools.api->job_release(job.id, job.claim_token, std::string(kSpoolerAwayReason) + why);
        const auto ec = co_await task.journal.remove(job.id);
        if (ec) co_return JobOutcome(util::Err(ec.message()));
        co_return JobOutcome(util::Err("the spooler did not answer; job given back: " + why));
      }
      if (!away_logged) {
        util::log::warn(kLog, "job {}: the spooler does not list its printers ({}); waiting for it", job.id, why);
        away_logged = true;
      }
    }
    const util::Clock::duration pause = task.tools.config.retry_base * (1 << std::min(a + 1, 3));
    const PauseEnd paused = co_await pause_for_own_cancel(task, job.id, pause);
    if (paused == PauseEnd::Stopped) co_return left_for_next_run(job);
    if (paused == PauseEnd::Cancelled) {
      co_await finish_job(task, job, std::string(job_status::kCancelled), error_detail(error_code::kCancelledByUser));
      co_return JobOutcome(util::Unit{});
    }
  }
}

// What the spooler holds of a hand-over whose lp failed.
struct HandoverLook {
  enum What {
    Nothing,        // no job of it: nothing was made of it, or the spooler no longer lists it
    CancelledPart,  // a job that did not get every document, now cancelled: it never printed
    Whole,          // a job with every document, or one that completed: it prints or printed
    Away,           // the spooler never answered (or never answered the cancel of a part)
    Stopped,        // the engine stopped meanwhile
  } what = Nothing;
  std::string os_job_id;  // of a Whole one; of a part whose cancel stays owed (Away, Stopped)
};

// Asks the spooler at once for the hand-over's job, and again after a pause (4, 8, 16 s over
// the job's hand-overs, `pauses` counting them) until it answers. A job that got every
// document, or completed, prints or printed: it is the job's spooler job. One that did not
// has not printed (the spooler holds such a job until its last document) and is cancelled, so
// it neither lingers nor prints a part later.
boost::asio::awaitable<HandoverLook> look_for_handover(JobTask task, printing::PrintRequest request, int& pauses) {
  std::string part;  // a part whose cancel the spooler has not answered
  for (;;) {
    auto find = [backend = task.tools.backend, request] { return backend->find_handed_over_job(request); };
    auto found = co_await task.tools.blocking->run(std::move(find));
    if (found) {
      if (!*found) co_return HandoverLook{part.empty() ? HandoverLook::Nothing : HandoverLook::CancelledPart, {}};
      const printing::HandedOverJob left = **found;
      if (left.complete) co_return HandoverLook{HandoverLook::Whole, left.id};
      part = left.id;
      auto cancel = [backend = task.tools.backend, printer = request.printer, id = left.id] {
        return cancel_until_answered_blocking(*backend, printer, id);
      };
      const CancelAttempt cancelled = co_await task.tools.blocking->run(std::move(cancel));
      if (cancelled.answered) {
        util::log::info(kLog, "cancelled spooler job {}, left part-way by a failed hand-over", left.id);
        co_return HandoverLook{HandoverLook::CancelledPart, {}};
      }
    }
    if (pauses >= kHandoverPauses) break;  // still away
    if (!co_await pause_unless_stopped(task, task.tools.config.retry_base * (1 << (pauses + 1)))) {
      co_return HandoverLook{HandoverLook::Stopped, part};
    }
    ++pauses;
  }
  co_return HandoverLook{HandoverLook::Away, part};
}

// What becomes of a job whose lp failed.
enum class HandoverVerdict { Follow, HandOverAgain, Refused, Uncertain, Cancelled, LeaveForNextRun };

// Decided by what the spooler holds of the hand-over (`look`) first. Only when it holds
// nothing of it does lp's failure count, and only in what it proves: a hand-over that stopped
// before anything was sent (or whose part was cancelled) can go again; a refusal fails the
// job. Anything else may have printed and left no trace in a spooler that keeps no job
// history: never handed over again.
HandoverVerdict judge_handover(const HandoverLook& look, const printing::PrintError& error, bool cancel_requested,
                               int pauses) {
  using Kind = printing::PrintError::Kind;
  switch (look.what) {
    case HandoverLook::Whole: return HandoverVerdict::Follow;
    case HandoverLook::Away: return HandoverVerdict::Uncertain;
    case HandoverLook::Stopped:
      // A part whose cancel is owed is settled now, so the cancel is journalled with it.
      return look.os_job_id.empty() ? HandoverVerdict::LeaveForNextRun : HandoverVerdict::Uncertain;
    case HandoverLook::Nothing:
    case HandoverLook::CancelledPart: break;
  }
  if (cancel_requested) return HandoverVerdict::Cancelled;
  const bool nothing_sent = look.what == HandoverLook::CancelledPart || error.kind() == Kind::SpoolerAway;
  if (error.kind() == Kind::Answered) return HandoverVerdict::Refused;
  if (nothing_sent && pauses < kHandoverPauses) return HandoverVerdict::HandOverAgain;
  // lp keeps failing at a spooler that answers and knows no such queue: a refusal.
  if (error.kind() == Kind::SpoolerAway) return HandoverVerdict::Refused;
  return HandoverVerdict::Uncertain;
}

std::string verdict_text(HandoverVerdict verdict, const HandoverLook& look) {
  switch (verdict) {
    case HandoverVerdict::Follow:
      return fmt::format("the spooler holds it whole as job {}; following it", look.os_job_id);
    case HandoverVerdict::HandOverAgain: return "the spooler holds nothing of it; handing it over again";
    case HandoverVerdict::Refused: return "refused, and the spooler holds nothing of it; failed";
    case HandoverVerdict::Cancelled: return "the spooler holds nothing of it; cancelled as asked";
    case HandoverVerdict::LeaveForNextRun: return "the engine stopped while the spooler was looked for";
    case HandoverVerdict::Uncertain: break;
  }
  if (look.what == HandoverLook::Away || look.what == HandoverLook::Stopped) {
    if (!look.os_job_id.empty()) {
      return fmt::format("the spooler did not answer the cancel of its part, job {} (owed); uncertain", look.os_job_id);
    }
    return "the spooler did not answer; uncertain";
  }
  return "the spooler holds nothing of it and cannot tell whether it printed; uncertain";
}

// What the spooler hand-off did, step by step.
struct Handoff {
  std::error_code submitting_saved;
  std::optional<printing::PrintResult<std::string>> submitted;  // none: the spooler was not called
  std::optional<std::error_code> submitted_saved;  // none: the id is not journalled yet
};

// On the pool, with the journal lock held on entry: journal Submitting and let the lock go; on
// success submit; once the spooler took the job, journal its id when the lock is free at once
// (else the caller does it in the lock's turn) and delete the document, which the spooler has
// copied.
Handoff hand_to_spooler(JobTask task, JournalStore::Hold held, const api::ClaimedJob& job,
                        const printing::PrintRequest& request) {
  Handoff out;
  out.submitting_saved = held.record_phase(job, Phase::Submitting{}, empty_detail());
  held.release();  // never held while the spooler works
  if (out.submitting_saved) return out;

  out.submitted = task.tools.backend->submit_job(request);
  if (!*out.submitted) return out;
  JournalStore::Hold again = task.journal.try_hold();
  if (!again.owns()) return out;
  out.submitted_saved = again.record_phase(job, Phase::Submitted{out.submitted->value()}, empty_detail());
  again.release();
  if (!*out.submitted_saved) remove_spool_file(task.tools.temp_dir, job.id);
  return out;
}

}  // namespace

boost::asio::awaitable<JobOutcome> process_job(JobTask task, api::ClaimedJob job) {
  // 1. Resume where the journal says the job stands.
  const std::optional<Phase> phase = co_await task.journal.journal_phase_of(job.id);
  if (phase) {
    if (phase->is<Phase::Submitting>()) {
      // It may or may not be in the spooler: never risk printing it twice.
      util::log::warn(kLog, "job {}: the agent stopped while handing it to the spooler; uncertain", job.id);
      co_await finish_job(task, job, std::string(job_status::kUncertain),
                          error_detail(error_code::kAgentInterrupted));
      co_return util::Unit{};
    }
    if (const auto* submitted = phase->get_if<Phase::Submitted>()) {
      co_return co_await watch_print_job(task, job, submitted->os_job_id);
    }
    if (const auto* done = phase->get_if<Phase::Done>()) {
      co_await finish_job(task, job, done->status, empty_detail());
      co_return util::Unit{};
    }
  }

  // 2-5. Journal the claim before anything is sent or printed. The printer listing only reads,
  // so it runs on the pool beside the journal write; its answer counts only once the claim is
  // journalled and no cancel came first, as if it had been asked after them.
  PrinterListing listing = co_await start_local_printers_listing(task.tools);
  // (Phases and details are named locals: GCC 12 mishandles such temporaries inside co_await.)
  Phase claimed = Phase::Claimed{};
  const std::error_code claim_saved = co_await task.journal.record_phase(job, std::move(claimed), empty_detail());
  if (claim_saved) co_return co_await give_back_unjournalled(task, job, claim_saved);
  task.board.update_active_job(job, "transferring");

  // 4. An early cancel request: nothing is downloaded.
  if (job.cancel_requested || task.board.is_cancel_requested(job.id)) {
    co_await finish_job(task, job, std::string(job_status::kCancelled), error_detail(error_code::kCancelledByUser));
    co_return util::Unit{};
  }

  // 5. The printer must exist here, by exactly this name.
  std::optional<JobOutcome> no_printer = co_await check_printer(task, job, std::move(listing));
  if (no_printer) co_return std::move(*no_printer);

  // 6. No address: the service let the file expire.
  if (!job.download_url) {
    co_await finish_job(task, job, std::string(job_status::kFailed), error_detail(error_code::kFileExpired));
    co_return util::Unit{};
  }

  // 7. Download, asking for a fresh address between attempts.
  const std::string printer = printer_name(job);
  const auto document = spool_path(task.tools.temp_dir, job.id);
  std::string url = *job.download_url;
  api::DownloadedFile file;
  for (int a = 0;; ++a) {
    auto downloaded = co_await task.tools.api->download_file(url, document, task.tools.blocking);
    if (downloaded) {
      file = std::move(downloaded).value();
      break;
    }
    const std::string text = downloaded.error().to_string();
    if (a + 1 < kDownloadAttempts) {
      util::log::warn(kLog, "download attempt {} failed: {}", a + 1, fmt::streamed(downloaded.error()));
      if (!co_await pause_unless_stopped(task, task.tools.config.retry_base * (1 << (a + 1)))) {
        co_return left_for_next_run(job);
      }
      auto fresh = co_await task.tools.api->job_download(job.id, job.claim_token);
      if (fresh && fresh->download_url) url = *fresh->download_url;
      continue;
    }
    // Give the job back for another computer or a later try; no final status.
    (void)co_await task.tools.api->job_release(job.id, job.claim_token, "download_failed: " + text);
    const auto ec = co_await task.journal.remove(job.id);
    if (ec) co_return util::Err(ec.message());
    co_return util::Err(api_failure("download failed: ", downloaded.error()));
  }

  // 8. The file's checks, on the size, first bytes and digest the download worked out as the
  // bytes arrived: nothing is read back from the disk.
  switch (check_document(file, job.file_size, job.file_sha256).kind) {
    case DocumentCheck::Kind::Ok:
      break;
    case DocumentCheck::Kind::Invalid:
      co_await finish_job(task, job, std::string(job_status::kFailed),
                          error_detail(error_code::kFileInvalid, kFileInvalidMessage));
      co_return util::Unit{};
    case DocumentCheck::Kind::Corrupt:
      co_await finish_job(task, job, std::string(job_status::kFailed), error_detail(error_code::kFileCorrupt));
      co_return util::Unit{};
  }

  // 9-10. Ask the service's consent to print (not once the engine has stopped: the next run
  // starts the job afresh from its Claimed entry).
  if (task.loop.stopped()) co_return left_for_next_run(job);
  task.board.update_active_job(job, "sending");
  std::optional<JobOutcome> end = co_await confirm_sending(task, job);
  if (end) co_return std::move(*end);

  // A spooler job that must never print is cancelled before another is handed over.
  if (task.loop.stopped()) co_return left_for_next_run(job);
  co_await settle_owed_cancels(task);

  // 11-14. The hand-off to the spooler, as one job on the pool (no trip back to the runtime
  // between its steps): journal Submitting, submit, journal the spooler's id, delete the document.
  // Each hand-over is tagged, so that what one that lost the spooler half-way left there can
  // be found: taken on when it is whole, cancelled when it is not, before the next hand-over.
  printing::PrintRequest request = build_print_request(document, printer, job.copies, job.options);
  std::string os_job_id;
  std::optional<std::error_code> submitted_saved;  // none: the id is not journalled yet
  int pauses = 0;
  for (;;) {
    request.handover_tag = new_handover_tag();
    JournalStore::Hold held = co_await task.journal.hold();
    auto handoff = [task, held = std::move(held), job = &job, request]() mutable {
      return hand_to_spooler(task, std::move(held), *job, request);
    };
    Handoff done = co_await task.tools.handovers->run(std::move(handoff));
    if (done.submitting_saved) co_return co_await give_back_unjournalled(task, job, done.submitting_saved);
    if (*done.submitted) {
      os_job_id = done.submitted->value();
      submitted_saved = done.submitted_saved;
      break;
    }
    // lp failed. What the spooler holds of this hand-over decides, never lp's words: they
    // only tell whether lp stopped before it sent anything.
    const printing::PrintError error = done.submitted->error();
    const HandoverLook look = co_await look_for_handover(task, request, pauses);
    const HandoverVerdict verdict = judge_handover(look, error, task.board.is_cancel_requested(job.id), pauses);
    util::log::warn(kLog, "job {}: {}; {}", job.id, error.text(), verdict_text(verdict, look));
    switch (verdict) {
      case HandoverVerdict::Follow:
        os_job_id = look.os_job_id;
        break;
      case HandoverVerdict::HandOverAgain: {
        if (!co_await pause_unless_stopped(task, task.tools.config.retry_base * (1 << (pauses + 1)))) {
          co_return left_for_next_run(job);
        }
        ++pauses;
        continue;
      }
      case HandoverVerdict::LeaveForNextRun:
        co_return left_for_next_run(job);
      case HandoverVerdict::Cancelled:
        co_await finish_job(task, job, std::string(job_status::kCancelled), error_detail(error_code::kCancelledByUser));
        co_return util::Unit{};
      case HandoverVerdict::Refused:
        co_await finish_job(task, job, std::string(job_status::kFailed),
                            error_detail(error_code::kSpoolerRejected, error.text()));
        co_return util::Unit{};
      case HandoverVerdict::Uncertain: {
        std::optional<std::string> owed;  // a part the spooler has not let go of yet
        if (!look.os_job_id.empty() && look.what != HandoverLook::Whole) owed = look.os_job_id;
        co_await finish_job(task, job, std::string(job_status::kUncertain), error_detail(error_code::kAgentInterrupted),
                            std::move(owed));
        co_return util::Unit{};
      }
    }
    break;  // Follow: journalled below
  }
  if (!submitted_saved) {
    // Another writer held the journal at that moment (or the job was found after a failed
    // hand-over): journal the id here, in the lock's turn.
    Phase submitted_phase = Phase::Submitted{os_job_id};
    submitted_saved = co_await task.journal.record_phase(job, std::move(submitted_phase), empty_detail());
    if (!*submitted_saved) remove_spool_file(task.tools.temp_dir, job.id);
  }
  if (*submitted_saved) co_return util::Err(submitted_saved->message());

  // 15. Follow it to its end.
  co_return co_await watch_print_job(task, job, os_job_id);
}

}  // namespace kelvra_core::engine
