#pragma once
// The pieces of submitting, following and cancelling spooler jobs that can be checked on
// their own: the lp argument list, job-id parsing and the Get-Job-Attributes request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::printing::cups {

// Appends "-o" and the option text.
void push_lp_option(std::vector<std::string>& args, std::string option);

// A millimetre size with at most one decimal place and no trailing zeros: 210, 215.9, 0.
std::string format_mm(double mm);

// The whole argument list of the submitting `lp`, options first, then "--" and the path.
std::vector<std::string> lp_arguments(const PrintRequest& request);

// The job attribute that carries a hand-over's tag ("-o kelvra-handover=TAG").
inline constexpr std::string_view kHandoverAttribute = "kelvra-handover";

// How many documents `lp` sends for the request: the path once per copy up to 100 copies.
std::uint32_t lp_document_count(const PrintRequest& request);

// What a failed lp's error text proves: only texts lp writes before it sends anything (its
// own checks, the queue unknown to a scheduler that is down or restarting, a refusal of the
// job) say that the spooler got nothing; any other text, including the stale "Success" of a
// connection lost half-way, is Unknown.
PrintError::Kind lp_failure_kind(std::string_view error_text);

// The error text of a failed lp: "lp: " and its trimmed error output, which mostly begins
// with "lp: " itself and then stands as it is.
std::string lp_error_text(std::string_view error_output);

// The Get-Jobs request for every job of one queue that the spooler still keeps, completed
// ones included, with the hand-over tag, the document count and the state of each.
std::string get_jobs_with_tags_request(std::string_view printer);

// The job of the tagged hand-over in a decoded Get-Jobs reply: none when no job carries the
// tag (or the queue is not there); an error for any other failure status. Complete when it
// holds `documents` documents, or has completed (printed: a spooler that keeps no job files
// counts no documents for it any more).
PrintResult<std::optional<HandedOverJob>> handed_over_job_from_reply(const ipp::IppResponse& reply,
                                                                     std::string_view tag, std::uint32_t documents);

// The job id in lp's output: the digits after the last "-" of the first word that has them.
std::optional<std::string> job_id_from_lp_output(std::string_view output);

// A job id as a signed 32-bit decimal number ("bad job id" otherwise).
PrintResult<std::int32_t> parse_job_id(std::string_view job_id);

// The one argument word that names a job to `cancel`: "{printer}-{id}", or the bare id when
// the queue name is empty or begins with "-" (cancel would read that word as options, and ids
// are unique across the spooler). "bad job id" unless the id is a spooler id (ASCII digits):
// cancel reads any other word as a whole queue and would cancel its current job.
PrintResult<std::string> cancel_target(std::string_view printer, std::string_view job_id);

// The printer name as it goes into a printer URI: letters, digits and "*-._" kept, a blank
// as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

// The Get-Job-Attributes request for one job of one queue.
std::string get_job_attributes_request(std::string_view printer, std::int32_t job_id);

// The job state from a decoded Get-Job-Attributes reply; nothing when the lpstat fallback
// must decide.
std::optional<JobState> job_state_from_reply(const ipp::IppResponse& reply);

// The arguments that list the jobs of one queue, `lpstat [extra...] -o printer`.
std::vector<std::string> lpstat_jobs_arguments(std::vector<std::string> extra, std::string_view printer);

// Whether lpstat output lists the job ("{printer}-{id} ").
bool lpstat_lists_job(std::string_view output, std::string_view printer, std::string_view job_id);

// Whether a device URI belongs to a label printer that needs a reset after a cancel, and
// the bytes that reset it.
std::optional<std::string> label_reset_bytes(std::string_view device_uri);

}  // namespace kelvra_core::printing::cups
