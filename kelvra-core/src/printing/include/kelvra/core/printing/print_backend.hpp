#pragma once
// The job engine's only way to the computer's printers. Every operation blocks (spooler
// tools, local IPP), so the engine calls them on its blocking pool only. Implementations
// hold no per-call state, and any number of calls may run at once from different threads.
// Failures come back as values, never as exceptions.
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/core/printing/print_error.hpp"
#include "kelvra/core/printing/records.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::printing {

template <class T>
using PrintResult = util::Result<T, PrintError>;

class PrintBackend {
 public:
  virtual ~PrintBackend() = default;

  // The spooler's queues, in its order; a new list on every call.
  virtual PrintResult<std::vector<Printer>> list_printers() = 0;
  // Hands the document to the spooler; the spooler's job id (decimal digits).
  virtual PrintResult<std::string> submit_job(const PrintRequest& request) = 0;
  // Only "bad job id" is an error; every other failure is a state (NotFound, Pending).
  virtual PrintResult<JobState> query_job_state(std::string_view printer, std::string_view job_id) = 0;
  // The job's state as the spooler itself answers it, with no fallback: an error when the
  // spooler does not answer, so an outage is never read as "the job is gone". Settles a cancel
  // that failed while the spooler was away. A back end that cannot tell the two apart answers
  // as query_job_state does.
  virtual PrintResult<JobState> answered_job_state(std::string_view printer, std::string_view job_id) {
    return query_job_state(printer, job_id);
  }
  // The spooler job that the tagged hand-over `request` left in its queue, as the spooler
  // itself answers (an error when it does not): none when it holds none (or the queue is gone).
  // A back end that cannot look never answers, so nothing is taken for gone.
  virtual PrintResult<std::optional<HandedOverJob>> find_handed_over_job(const PrintRequest& request) {
    (void)request;
    return util::Err(PrintError("cannot look for a hand-over's job"));
  }
  // Cancels and makes sure the job leaves the queue; only the first `cancel` can fail it.
  virtual PrintResult<util::Unit> cancel_job(std::string_view printer, std::string_view job_id) = 0;
  // Re-enables queues that are stopped or paused.
  virtual PrintResult<util::Unit> resume_paused_printers() = 0;
};

}  // namespace kelvra_core::printing
