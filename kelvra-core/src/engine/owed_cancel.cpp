#include "kelvra/core/engine/owed_cancel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include <exception>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_core::engine {

namespace {

// How often owed cancels are tried while the spooler does not answer. Each try is one local
// connection attempt; the spooler starts a queued job within moments of coming back, so its
// cancel has to be quicker than that.
constexpr std::chrono::milliseconds kOwedCancelRecheck{250};

struct OwedCancel {
  std::string job_id;
  std::string printer;
  std::string os_job_id;
};

// Clears the job's owed cancel, when it is still the same one, in one journal write.
boost::asio::awaitable<void> drop_owed_cancel(JournalStore& journal_store, OwedCancel owed) {
  JournalStore::Change change = [owed](Journal& journal) -> std::error_code {
    auto it = journal.entries().find(owed.job_id);
    if (it == journal.entries().end() || it->second.owed_cancel != owed.os_job_id) return {};
    Entry entry = it->second;
    entry.owed_cancel.reset();
    return journal_put(journal, std::move(entry));
  };
  (void)co_await journal_store.change(std::move(change));
}

}  // namespace

CancelAttempt cancel_until_answered_blocking(printing::PrintBackend& backend, std::string printer,
                                             std::string os_job_id) {
  using printing::JobState;
  auto cancelled = backend.cancel_job(printer, os_job_id);
  if (cancelled) return CancelAttempt{true, std::nullopt};
  CancelAttempt attempt{false, cancelled.error().text()};
  auto state = backend.answered_job_state(printer, os_job_id);
  // Only a spooler that answers can say the job is over; one still waiting or printing keeps
  // the cancel owed as well.
  if (state && !state->is<JobState::Pending>() && !state->is<JobState::Printing>()) attempt.answered = true;
  return attempt;
}

CancelAttempt cancel_once_answering_blocking(printing::PrintBackend& backend, std::string printer,
                                             std::string os_job_id) {
  // Asking costs one connection attempt, where a cancel starts a tool: while the spooler is
  // away only the question is asked.
  if (!backend.answered_job_state(printer, os_job_id)) return CancelAttempt{false, std::nullopt};
  return cancel_until_answered_blocking(backend, std::move(printer), std::move(os_job_id));
}

boost::asio::awaitable<std::size_t> settle_owed_cancels(JobTask task) {
  std::vector<OwedCancel> owed;
  std::function<void(const Journal&)> collect = [&owed](const Journal& journal) {
    for (const auto& [id, entry] : journal.entries()) {
      if (entry.owed_cancel) owed.push_back(OwedCancel{id, entry.printer, *entry.owed_cancel});
    }
  };
  co_await task.journal.read(std::move(collect));
  std::size_t still_owed = 0;
  for (OwedCancel& one : owed) {
    auto attempt_job = [backend = task.tools.backend, printer = one.printer, os_job_id = one.os_job_id] {
      return cancel_once_answering_blocking(*backend, printer, os_job_id);
    };
    CancelAttempt attempt;
    try {
      attempt = co_await task.tools.blocking->run(std::move(attempt_job));
    } catch (const std::exception&) {
      ++still_owed;  // no pool thread now: still owed, tried again
      continue;
    }
    if (!attempt.answered) {
      ++still_owed;
      continue;
    }
    util::log::info(kLog, "job {}: owed cancel of spooler job {} answered by the spooler", one.job_id, one.os_job_id);
    co_await drop_owed_cancel(task.journal, std::move(one));
  }
  co_return still_owed;
}

namespace {

// Tries until nothing is owed any more, or the engine stops (the next run takes them over).
boost::asio::awaitable<void> owed_cancel_round(std::shared_ptr<Engine> engine) {
  const JobTask task = engine->job_task();
  try {
    while (co_await settle_owed_cancels(task) > 0) {
      if (!co_await pause_unless_stopped(task, kOwedCancelRecheck)) break;
    }
  } catch (const std::exception& e) {
    util::log::warn(kLog, "owed spooler cancels: {}", e.what());
  }
  engine->journal().end_owed_cancel_round();
}

}  // namespace

boost::asio::awaitable<void> retry_owed_cancels(std::shared_ptr<Engine> engine) {
  if (!engine->journal().try_start_owed_cancel_round()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, owed_cancel_round(std::move(engine)), boost::asio::detached);
}

}  // namespace kelvra_core::engine
