#pragma once
// Spooler cancels that are owed: a job given up as lost while the spooler did not answer may
// still sit in a scheduler that comes back, and must not print then (the user may have sent it
// again). The cancel stays with the job's journal entry until the spooler answers it: the job
// cancelled, found finished, or really not there.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::engine {

class Engine;
struct JobTask;

// What one cancel attempt came to.
struct CancelAttempt {
  bool answered = false;             // the spooler settled it; nothing more is owed
  std::optional<std::string> error;  // why the cancel call itself failed, if it did
};

// Runs on the blocking pool: cancels the spooler job; when that fails, asks the spooler
// itself whether the job is still there (an outage answers nothing, so the cancel stays owed).
CancelAttempt cancel_until_answered_blocking(printing::PrintBackend& backend, std::string printer,
                                             std::string os_job_id);

// Runs on the blocking pool: only when the spooler answers about the job at all (one cheap
// question), cancel_until_answered_blocking; otherwise nothing is tried and nothing answered.
CancelAttempt cancel_once_answering_blocking(printing::PrintBackend& backend, std::string printer,
                                             std::string os_job_id);

// Follows the journal's owed cancels beside the caller (on the blocking pool), unless a round
// already runs: tries them all, and again every moment while some stay owed, so a cancel is
// made as soon as the spooler answers again; an answered one is dropped from its entry. The
// round ends when nothing is owed or the engine stops. Never waits.
boost::asio::awaitable<void> retry_owed_cancels(std::shared_ptr<Engine> engine);

// One try of every owed cancel, awaited; how many stay owed.
boost::asio::awaitable<std::size_t> settle_owed_cancels(JobTask task);

}  // namespace kelvra_core::engine
