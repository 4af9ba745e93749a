#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "kelvra/core/engine/heartbeat.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/engine/job_board.hpp"

namespace kelvra_core::engine {

class Engine;

// The next journal entry from `cursor` on that the service no longer lists, that is not Done
// and whose job no task of this engine runs (the board's running set, read inside the journal
// lock the caller holds). Advances the cursor past it.
std::optional<std::string> next_orphan_journal_id(const Journal& journal, const JobBoard& board,
                                                  const std::unordered_set<std::string>& listed, JournalCursor& cursor);

// Settles every job this computer still holds at the service against the journal and the
// running job tasks: resumes, releases or reports each, drops journal entries of jobs the
// service no longer lists, then claims. Starts with a heartbeat and a forced printer report.
// Runs only in the engine loop's task.
boost::asio::awaitable<void> reconcile_with_server(std::shared_ptr<Engine> engine);

}  // namespace kelvra_core::engine
