#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelvra/core/engine/journal.hpp"

namespace kelvra_core::engine {

class Engine;

// A journal entry whose final status the service has not accepted yet.
struct PendingReport {
  std::string job_id;
  std::string claim_token;
  std::string status;  // of the entry's Done phase
  nlohmann::json detail;
  friend bool operator==(const PendingReport&, const PendingReport&) = default;
};

// A position in the journal's entries, for walking them in journal order step by step.
using JournalCursor = std::map<std::string, Entry>::const_iterator;

// The next entry from `cursor` on that is Done and not reported, or nothing at the end.
// Advances the cursor past it. Call with the journal lock held.
std::optional<PendingReport> next_pending_report(const Journal& journal, JournalCursor& cursor);

// Tells the service this computer is online. On success: clears the last error, passes the
// cancel ids on, resends the final reports the service has not accepted yet and claims when
// jobs are queued. On failure: the error's text becomes the last error; a revocation also
// wakes revoke_notify. Runs only in the engine loop's task.
boost::asio::awaitable<void> heartbeat_tick(std::shared_ptr<Engine> engine);

}  // namespace kelvra_core::engine
