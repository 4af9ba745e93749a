#include "kelvra/core/engine/owed_cancel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_core::engine {

namespace {

struct OwedCancel {
  std::string job_id;
  std::string printer;
  std::string os_job_id;
};

// Clears the job's owed cancel, when it is still the same one, in one journal write.
boost::asio::awaitable<void> drop_owed_cancel(Engine& engine, OwedCancel owed) {
  JournalStore::Change change = [owed](Journal& journal) -> std::error_code {
    auto it = journal.entries().find(owed.job_id);
    if (it == journal.entries().end() || it->second.owed_cancel != owed.os_job_id) return {};
    Entry entry = it->second;
    entry.owed_cancel.reset();
    return journal_put(journal, std::move(entry));
  };
  (void)co_await engine.journal().change(std::move(change));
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

boost::asio::awaitable<void> settle_owed_cancels(std::shared_ptr<Engine> engine) {
  std::vector<OwedCancel> owed;
  std::function<void(const Journal&)> collect = [&owed](const Journal& journal) {
    for (const auto& [id, entry] : journal.entries()) {
      if (entry.owed_cancel) owed.push_back(OwedCancel{id, entry.printer, *entry.owed_cancel});
    }
  };
  co_await engine->journal().read(std::move(collect));
  for (OwedCancel& one : owed) {
    auto attempt_job = [backend = engine->tools().backend, printer = one.printer, os_job_id = one.os_job_id] {
      return cancel_until_answered_blocking(*backend, printer, os_job_id);
    };
    CancelAttempt attempt;
    try {
      attempt = co_await engine->tools().blocking->run(std::move(attempt_job));
    } catch (const std::exception&) {
      continue;  // no pool thread now: still owed, tried at the next tick
    }
    if (!attempt.answered) continue;
    util::log::info(kLog, "job {}: owed cancel of spooler job {} answered by the spooler", one.job_id, one.os_job_id);
    co_await drop_owed_cancel(*engine, std::move(one));
  }
}

namespace {

boost::asio::awaitable<void> owed_cancel_round(std::shared_ptr<Engine> engine) {
  try {
    co_await settle_owed_cancels(engine);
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
