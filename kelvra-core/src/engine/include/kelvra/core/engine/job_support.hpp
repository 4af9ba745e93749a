#pragma once
// Small helpers of the job task, the spooler watch and the final reports over the shared
// `Engine`: each takes one lock for one update, never across a wait.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/journal.hpp"

namespace kelvra_core::engine::job_support {

// Adds the job to the running set; false when a task already runs it.
inline bool try_mark_active(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.active_mutex);
  return engine.active.insert(std::string(job_id)).second;
}

inline void unmark_active(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.active_mutex);
  engine.active.erase(std::string(job_id));
}

inline void add_cancel(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.cancels_mutex);
  engine.cancels.insert(std::string(job_id));
}

inline bool has_cancel(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.cancels_mutex);
  return engine.cancels.count(std::string(job_id)) != 0;
}

inline void clear_cancel(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.cancels_mutex);
  engine.cancels.erase(std::string(job_id));
}

inline void set_last_error(Engine& engine, std::string text) {
  engine.status.send_modify([&](EngineStatus& s) { s.last_error = std::move(text); });
}

inline std::error_code mark_reported(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.journal_mutex);
  return journal_mark_reported(engine.journal, job_id);
}

inline std::error_code remove_entry(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.journal_mutex);
  return journal_remove(engine.journal, job_id);
}

inline util::Clock::time_point clock_now(Engine& engine) { return engine.clock->now(); }

inline boost::asio::awaitable<void> sleep_for(Engine& engine, util::Clock::duration d) {
  co_await engine.clock->sleep_for(d);
}

// Runs fn on the blocking pool and gives back its result; an exception of fn is rethrown.
template <class F>
auto run_blocking(Engine& engine, F&& fn) {
  return engine.blocking->run(std::forward<F>(fn));
}

// Waits for the poll interval, or less when a cancel request wakes the waiting watches.
inline boost::asio::awaitable<void> wait_poll_or_cancel(Engine& engine, util::Clock::duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (engine.clock->sleep_for(d) || engine.cancel_notify.notified());
}

}  // namespace kelvra_core::engine::job_support
