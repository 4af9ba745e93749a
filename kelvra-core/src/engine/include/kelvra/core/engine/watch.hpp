#pragma once
// Following a job in the spooler until it ends.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/engine/job_outcome.hpp"
#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::engine {

struct JobTask;

// Polls the spooler job every job_poll_interval (at once on a cancel request, and on a spooler
// event of the job when the engine has the agent's spooler events), shows the job
// as "sending" or "printing", reports "printing" when the page counts change, cancels it when
// asked, and ends with the final status of its last state (or "uncertain" once the spooler
// has not known it for job_lost_after).
boost::asio::awaitable<JobOutcome> watch_print_job(JobTask task, api::ClaimedJob job, std::string os_job_id);

printing::PrintResult<printing::JobState> query_job_state_blocking(printing::PrintBackend& backend,
                                                                   std::string printer, std::string os_job_id);
printing::PrintResult<util::Unit> cancel_job_blocking(printing::PrintBackend& backend, std::string printer,
                                                      std::string os_job_id);

}  // namespace kelvra_core::engine
