#pragma once
// Spooler cancels that are owed: a job given up as lost while the spooler did not answer may
// still sit in a scheduler that comes back, and must not print then (the user may have sent it
// again). The cancel stays with the job's journal entry until the spooler answers it: the job
// cancelled, found finished, or really not there.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::engine {

class Engine;

// What one cancel attempt came to.
struct CancelAttempt {
  bool answered = false;             // the spooler settled it; nothing more is owed
  std::optional<std::string> error;  // why the cancel call itself failed, if it did
};

// Runs on the blocking pool: cancels the spooler job; when that fails, asks the spooler
// itself whether the job is still there (an outage answers nothing, so the cancel stays owed).
CancelAttempt cancel_until_answered_blocking(printing::PrintBackend& backend, std::string printer,
                                             std::string os_job_id);

// Tries every owed cancel of the journal once, beside the caller (on the blocking pool), unless
// an earlier round still runs; an answered one is dropped from its entry. Never waits.
boost::asio::awaitable<void> retry_owed_cancels(std::shared_ptr<Engine> engine);

// The round itself, awaited.
boost::asio::awaitable<void> settle_owed_cancels(std::shared_ptr<Engine> engine);

}  // namespace kelvra_core::engine
