/*
 * Implements the CUPS print back end by combining an IPP client with the CUPS command-line tools.
 * list_printers and query_job_state try IPP first and fall back to lpstat. answered_job_state and
 * find_handed_over_job use IPP only and pass its errors on. Jobs go through lp, and its exit,
 * signal and output are sorted into error kinds. cancel_job escalates from cancel, to a forced
 * cancel, to re-creating the queue's device, and waits between steps through the settings' sleep
 * function.
 */
#include "kelvra/core/printing/cups/cups_backend.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "kelvra/core/printing/cups/command.hpp"
#include "kelvra/core/printing/cups/discovery.hpp"
#include "kelvra/core/printing/cups/jobs.hpp"
#include "kelvra/core/util/text.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_core::printing::cups {

namespace {

// Pause between queue checks while waiting for a cancelled job to leave. With five extra checks,
// cancel_job sleeps at most seven times, 3.5 s in all, before it falls back to lpadmin.
constexpr std::chrono::milliseconds kCancelPause{500};
constexpr int kCancelExtraChecks = 5;

// If lpstat fails to run, the job counts as not in the queue, so cancel_job treats it as gone.
bool job_in_queue(std::string_view printer, std::string_view job_id) {
  auto out = run_cups_command("lpstat", lpstat_jobs_arguments({}, printer));
  return out && lpstat_lists_job(*out, printer, job_id);
}

// Reads the queue's device-uri from lpoptions -p. A queue without that option gives an empty
// optional rather than an error, and cancel_job then skips both the label reset and the queue
// re-creation.
PrintResult<std::optional<std::string>> printer_device_uri(std::string_view printer) {
  auto out = run_cups_command("lpoptions", {"-p", std::string(printer)});
  if (!out) return util::Err(std::move(out).error());
  auto options = parse_lpoptions(*out);
  auto it = options.find("device-uri");
  if (it == options.end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

// Sends a label printer the bytes that clear a half-printed label from its buffer.
PrintResult<util::Unit> reset_label_printer(std::string_view printer, const std::string& bytes) {
  // The job is sent raw, so the spooler passes the reset bytes to the device without filtering
  // them.
  auto cmd = cups_command("lp");
  cmd.args(std::vector<std::string>{"-d", std::string(printer), "-o", "raw", "-t", "Kelvra reset"});
  auto child = cmd.spawn_with_stdin();
  if (!child) return util::Err(PrintError("lp could not be started", child.error()));
  if (!child->has_stdin()) return util::Err(PrintError("lp stdin"));
  if (auto w = child->write_all(bytes); !w) return util::Err(PrintError::from_system(w.error()));
  // Closing stdin gives lp the end of its input; waiting before this could leave lp waiting for
  // more bytes.
  child->close_stdin();
  if (auto s = child->wait(); !s) return util::Err(command_failure("lp", s.error()));
  return util::Unit{};
}

// Only the IPP endpoint is set here, to the machine's spooler; the constructor fills in sleep.
CupsSettings machine_settings() {
  CupsSettings settings;
  settings.ipp = ipp::machine_spooler_endpoint();
  return settings;
}

}  // namespace

CupsBackend::CupsBackend() : CupsBackend(machine_settings()) {}

CupsBackend::CupsBackend(CupsSettings settings)
    : settings_(std::move(settings)), ipp_(std::make_shared<ipp::IppClient>(settings_.ipp)) {
  // A caller-supplied sleep is kept. Otherwise the pauses in cancel_job block the calling thread
  // for real.
  if (!settings_.sleep) settings_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Any IPP failure, not just an unreachable spooler, switches to lpstat, whose result or error is
// returned as is.
PrintResult<std::vector<Printer>> CupsBackend::list_printers() {
  auto printers = ipp_query_printers(*ipp_);
  if (printers) return printers;
  util::log::warn(kLogTarget, "IPP query failed ({}); falling back to lpstat", printers.error().text());
  return lpstat_query_printers();
}

PrintResult<std::string> CupsBackend::submit_job(const PrintRequest& request) {
  auto cmd = cups_command("lp");
  // handover_limit bounds how long lp may run; reaching it shows up below as command_timed_out.
  cmd.args(lp_arguments(request)).time_limit(settings_.handover_limit);
  auto output = cmd.output();
  if (!output) {
    // After a timeout, lp may or may not have queued the job, so it is reported as Unfinished
    // rather than as a start failure.
    if (output.error() == command_timed_out()) {
      return util::Err(PrintError(command_failure("lp", output.error()).text(), PrintError::Kind::Unfinished));
    }
    return util::Err(PrintError("lp could not be started", output.error()));
  }
  if (const auto signal = output->status.signal()) {
    // Killed from outside half-way: as unknown as one cut off at its limit.
    return util::Err(PrintError(fmt::format("lp ended by signal {}", *signal), PrintError::Kind::Unfinished));
  }
  // A normal non-zero exit, where lp_failure_kind picks the error kind from lp's cleaned-up error
  // text.
  if (!output->status.success()) {
    std::string text = lp_error_text(output->err);
    const auto kind = lp_failure_kind(text);
    return util::Err(PrintError(std::move(text), kind));
  }
  // stdout is decoded lossily, so bytes that are not valid UTF-8 do not stop the job id from being
  // read.
  if (auto id = job_id_from_lp_output(util::utf8_lossy(output->out))) return std::move(*id);
  // lp went through: the spooler has the job, only its id is not known.
  return util::Err(PrintError("lp did not return a job id", PrintError::Kind::Unknown));
}

// A malformed job id is the only error returned. If the IPP post fails or its reply has no job
// state, that is dropped and lpstat's not-completed list decides: listed gives Pending, anything
// else gives NotFound, including a failed lpstat.
PrintResult<JobState> CupsBackend::query_job_state(std::string_view printer, std::string_view job_id) {
  auto id = parse_job_id(job_id);
  if (!id) return util::Err(std::move(id).error());
  if (auto reply = ipp_->post("/jobs", get_job_attributes_request(printer, *id))) {
    if (auto state = job_state_from_reply(*reply)) return std::move(*state);
  }
  auto out = run_cups_command("lpstat", lpstat_jobs_arguments({"-W", "not-completed"}, printer));
  if (out && lpstat_lists_job(*out, printer, job_id)) return JobState(JobState::Pending{});
  return JobState(JobState::NotFound{});
}

// Unlike query_job_state, this has no lpstat fallback. A failed post returns its error, and a
// reply without a job state returns an error that carries the IPP status in hex.
PrintResult<JobState> CupsBackend::answered_job_state(std::string_view printer, std::string_view job_id) {
  auto id = parse_job_id(job_id);
  if (!id) return util::Err(std::move(id).error());
  auto reply = ipp_->post("/jobs", get_job_attributes_request(printer, *id));
  if (!reply) return util::Err(std::move(reply).error());
  if (auto state = job_state_from_reply(*reply)) return std::move(*state);
  return util::Err(PrintError(fmt::format("Get-Job-Attributes status {:#x}", reply->status)));
}

PrintResult<std::optional<HandedOverJob>> CupsBackend::find_handed_over_job(const PrintRequest& request) {
  // Without a tag there is nothing to match the spooler's tagged jobs against.
  if (!request.handover_tag) return util::Err(PrintError("the hand-over has no tag"));
  auto reply = ipp_->post("/jobs", get_jobs_with_tags_request(request.printer));
  if (!reply) return util::Err(std::move(reply).error());
  // The request's lp document count is passed along with the tag to handed_over_job_from_reply.
  return handed_over_job_from_reply(*reply, *request.handover_tag, lp_document_count(request));
}

PrintResult<util::Unit> CupsBackend::cancel_job(std::string_view printer, std::string_view job_id) {
  // cancel_target builds the word given to both cancel and cancel -x. If it fails, nothing is run.
  auto cancel_word = cancel_target(printer, job_id);
  if (!cancel_word) return util::Err(std::move(cancel_word).error());
  const std::string& target = *cancel_word;
  auto cancelled = cups_command("cancel").arg(target).status();
  if (!cancelled) return util::Err(command_failure("cancel", cancelled.error()));
  // Once cancel has succeeded, every later step is best effort: failures are only logged, and the
  // method still returns success.
  if (!cancelled->success()) return util::Err(PrintError("cancel failed"));

  // A label printer keeps a half-sent label in its buffer; clear it, best effort.
  auto uri = printer_device_uri(printer);
  if (!uri) {
    util::log::warn(kLogTarget, "label printer reset after cancel failed: {}", uri.error().text());
  } else if (*uri) {
    // A reset is sent only for device URIs for which label_reset_bytes yields bytes.
    if (auto bytes = label_reset_bytes(**uri)) {
      if (auto reset = reset_label_printer(printer, *bytes); !reset) {
        util::log::warn(kLogTarget, "label printer reset after cancel failed: {}", reset.error().text());
      }
    }
  }

  // The spooler may take a moment to let go of a job that its back end is still sending.
  if (!job_in_queue(printer, job_id)) return util::Unit{};
  for (int i = 0; i < kCancelExtraChecks; ++i) {
    settings_.sleep(kCancelPause);
    if (!job_in_queue(printer, job_id)) return util::Unit{};
  }
  // The forced cancel's own result is ignored; the queue check after the next pause decides.
  settings_.sleep(kCancelPause);
  (void)cups_command("cancel").arg("-x").arg(target).status();
  settings_.sleep(kCancelPause);
  if (!job_in_queue(printer, job_id)) return util::Unit{};

  // Still stuck: re-creating the queue's device drops whatever the back end holds.
  auto again = printer_device_uri(printer);
  if (!again) {
    util::log::warn(kLogTarget, "queue clean-up after cancel failed: {}", again.error().text());
    return util::Unit{};
  }
  if (!*again) return util::Unit{};
  // -v gives the queue the device URI it already had, and -E enables it and makes it accept jobs
  // again.
  auto admin = cups_command("lpadmin").args(std::vector<std::string>{"-p", std::string(printer), "-v", **again, "-E"});
  if (auto s = admin.status(); !s) {
    util::log::warn(kLogTarget, "queue clean-up after cancel failed: {}", command_failure("lpadmin", s.error()).text());
  }
  return util::Unit{};
}

// Re-enables each listed printer that is Stopped or has a paused alert. The result of cupsaccept
// is ignored. If cupsenable cannot be run, its error is returned at once and later printers are
// left untouched.
PrintResult<util::Unit> CupsBackend::resume_paused_printers() {
  auto printers = list_printers();
  if (!printers) return util::Err(std::move(printers).error());
  for (const auto& p : *printers) {
    const bool paused = std::any_of(p.alerts.begin(), p.alerts.end(), [](const PrinterAlert& a) { return a.code == "paused"; });
    if (p.state != PrinterState::Stopped && !paused) continue;
    (void)cups_command("cupsaccept").arg(p.name).status();
    auto enabled = cups_command("cupsenable").arg(p.name).status();
    if (!enabled) return util::Err(command_failure("cupsenable", enabled.error()));
  }
  return util::Unit{};
}

}  // namespace kelvra_core::printing::cups
