#pragma once
// The engine's journal behind its lock: every read and change of the account's job journal
// goes through here, and so do the "unwritable" stop on claiming and the owed-cancel rounds.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/util/async/async_mutex.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"

namespace kelvra_core::engine {

class JournalStore {
 public:
  class Hold;
  // Changes the journal and saves it; the save's result.
  using Change = std::function<std::error_code(Journal&)>;

  JournalStore(Journal journal, std::shared_ptr<util::BlockingPool> blocking);
  JournalStore(const JournalStore&) = delete;
  JournalStore& operator=(const JournalStore&) = delete;

  // Runs `change` on the blocking pool under the lock, so rewrites go one at a time, in the
  // lock's order, off the runtime thread. A successful save lifts the unwritable stop.
  boost::asio::awaitable<std::error_code> change(Change change);

  // Journals the job's phase and detail under its id, claim token and printer.
  boost::asio::awaitable<std::error_code> record_phase(const api::ClaimedJob& job, Phase phase, nlohmann::json detail);
  // Marks the job's Done entry reported / removes the job's entry.
  boost::asio::awaitable<std::error_code> mark_reported(std::string job_id);
  boost::asio::awaitable<std::error_code> remove(std::string job_id);

  // A copy of the job's journalled phase, or nothing when the journal has no entry for it.
  boost::asio::awaitable<std::optional<Phase>> journal_phase_of(std::string job_id);
  // Calls `read` with the journal under the lock, on the caller's thread.
  boost::asio::awaitable<void> read(std::function<void(const Journal&)> read);

  // The lock itself, for work on the journal beside other work on a pool thread.
  boost::asio::awaitable<Hold> hold();
  // Only when the lock is free at once: a pool thread never waits for it.
  Hold try_hold();

  // A job's first journal write failed: nothing is claimed until a journal write succeeds.
  bool unwritable() const { return unwritable_.load(); }
  void set_unwritable() { unwritable_.store(true); }

  // The owed spooler cancels kept with the entries are tried in rounds beside the loop, one
  // round at a time: false when one runs already.
  bool try_start_owed_cancel_round() { return !std::exchange(owed_cancel_round_, true); }
  void end_owed_cancel_round() { owed_cancel_round_ = false; }
  bool owed_cancel_round_running() const { return owed_cancel_round_; }

 private:
  util::AsyncMutex lock_;
  Journal journal_;  // under lock_
  // Lifted by a save on a pool thread (the hand-off), read without the lock: atomic.
  std::atomic<bool> unwritable_{false};
  bool owed_cancel_round_ = false;
  const std::shared_ptr<util::BlockingPool> blocking_;
};

// The journal lock, held; it goes when this is destroyed or released.
class JournalStore::Hold {
 public:
  Hold() = default;
  bool owns() const { return guard_.owns_lock(); }
  const Journal& journal() const { return store_->journal_; }
  // As JournalStore::record_phase, on the holder's thread.
  std::error_code record_phase(const api::ClaimedJob& job, Phase phase, nlohmann::json detail);
  void release() { guard_.unlock(); }

 private:
  friend class JournalStore;
  Hold(JournalStore& store, util::AsyncMutex::Guard guard) : store_(&store), guard_(std::move(guard)) {}

  JournalStore* store_ = nullptr;
  util::AsyncMutex::Guard guard_;
};

}  // namespace kelvra_core::engine
