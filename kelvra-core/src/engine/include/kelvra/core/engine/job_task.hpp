#pragma once
// One job's life, from the claim to the final report: journal the claim, check the printer,
// download and check the document, ask the service's consent, hand it to the spooler and
// follow it there. A journal write comes before and after every step that cannot be
// repeated safely, so a restarted engine resumes at the right step.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvra/core/api/downloaded_file.hpp"
#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/engine/job_outcome.hpp"
#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::engine {

class Engine;
struct JobTask;

// The body of a job task. Ends at once when another task already runs this job.
boost::asio::awaitable<void> run_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job);

// The job's road from the journal check to the end of its spooler job.
boost::asio::awaitable<JobOutcome> process_job(JobTask task, api::ClaimedJob job);

// <dir>/job-<sanitized id>.pdf
std::filesystem::path spool_path(const std::filesystem::path& dir, std::string_view job_id);
// Deletes the document file, ignoring every error.
void remove_spool_file(const std::filesystem::path& dir, std::string_view job_id);

using Sha256Digest = api::Sha256Digest;
std::string hex_lower(const Sha256Digest& digest);

// The verdict of the downloaded file's checks.
struct DocumentCheck {
  enum class Kind { Ok, Invalid, Corrupt };
  Kind kind = Kind::Ok;
};
// On what the download worked out as the bytes arrived: the size (against a non-zero expected
// size), the "%PDF-" header, then the digest when one is expected (compared ignoring ASCII
// case).
DocumentCheck check_document(const api::DownloadedFile& file, std::optional<uint64_t> expected_size,
                             const std::optional<std::string>& expected_sha256);

// The spooler request for a job: title "Kelvra", copies clamped to 1..999, colour, sides and
// paper from the job's options.
printing::PrintRequest build_print_request(std::filesystem::path document, std::string printer, uint32_t copies,
                                           const api::JobOptions& options);

}  // namespace kelvra_core::engine
