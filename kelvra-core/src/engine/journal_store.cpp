/*
 * Puts one Journal behind an async lock so that its changes and reads never overlap. Each change
 * runs on a blocking pool thread while the caller's coroutine holds the lock, and a success clears
 * the unwritable flag. Hold keeps the lock for a caller across several steps, and its record_phase
 * writes on the caller's own thread.
 */
#include "kelvra/core/engine/journal_store.hpp"

#include <utility>

namespace kelvra_core::engine {

namespace {

// A job without a printer system name is recorded with an empty printer.
std::error_code record_entry(Journal& journal, const api::ClaimedJob& job, Phase phase, nlohmann::json detail) {
  return journal_record(journal, job.id, job.claim_token, job.printer_system_name.value_or(std::string()),
                        std::move(phase), std::move(detail));
}

}  // namespace

JournalStore::JournalStore(Journal journal, std::shared_ptr<util::BlockingPool> blocking)
    : journal_(std::move(journal)), blocking_(std::move(blocking)) {}

boost::asio::awaitable<std::error_code> JournalStore::change(Change change) {
  auto guard = co_await lock_.lock();
  // The lock keeps every other reader and writer out while the pool thread works on it.
  auto job = [&journal = journal_, change = std::move(change)] { return change(journal); };
  const std::error_code ec = co_await blocking_->run(std::move(job));
  // A failed change leaves the flag as it was.
  if (!ec) unwritable_.store(false);
  co_return ec;
}

boost::asio::awaitable<std::error_code> JournalStore::record_phase(const api::ClaimedJob& job, Phase phase,
                                                             nlohmann::json detail) {
  // Captures copies, so the change no longer depends on the caller's job once it has been queued.
  Change change = [id = job.id, token = job.claim_token, printer = job.printer_system_name.value_or(std::string()),
                   phase = std::move(phase), detail = std::move(detail)](Journal& journal) {
    return journal_record(journal, id, token, printer, phase, detail);
  };
  co_return co_await this->change(std::move(change));
}

boost::asio::awaitable<std::error_code> JournalStore::mark_reported(std::string job_id) {
  Change change = [id = std::move(job_id)](Journal& journal) { return journal_mark_reported(journal, id); };
  co_return co_await this->change(std::move(change));
}

boost::asio::awaitable<std::error_code> JournalStore::remove(std::string job_id) {
  Change change = [id = std::move(job_id)](Journal& journal) { return journal_remove(journal, id); };
  co_return co_await this->change(std::move(change));
}

// Returns a copy of the phase, read under the lock, or nullopt for an unknown id.
boost::asio::awaitable<std::optional<Phase>> JournalStore::journal_phase_of(std::string job_id) {
  auto guard = co_await lock_.lock();
  auto it = journal_.entries().find(job_id);
  if (it == journal_.entries().end()) co_return std::nullopt;
  co_return it->second.phase;
}

boost::asio::awaitable<void> JournalStore::read(std::function<void(const Journal&)> read) {
  auto guard = co_await lock_.lock();
  read(journal_);
}

boost::asio::awaitable<JournalStore::Hold> JournalStore::hold() {
  auto guard = co_await lock_.lock();
  co_return Hold(*this, std::move(guard));
}

JournalStore::Hold JournalStore::try_hold() { return Hold(*this, lock_.try_lock()); }

// Runs on the calling thread instead of the pool, relying on the Hold's lock for exclusion.
std::error_code JournalStore::Hold::record_phase(const api::ClaimedJob& job, Phase phase, nlohmann::json detail) {
  const std::error_code ec = record_entry(store_->journal_, job, std::move(phase), std::move(detail));
  if (!ec) store_->unwritable_.store(false);
  return ec;
}

}  // namespace kelvra_core::engine
