#pragma once
// The agent without its window: the asynchronous runtime and its threads, the blocking pool
// and Shared, which holds the running accounts. The desktop shell is the front end over it.
//
//   AgentCore core(parts);                   // parts.services left empty: the real ones
//   app->manage(core.shared());
//   core.shared()->pending_accounts = load_accounts_with_tokens(core.shared()->account_store);
//   core.start();                            // the runtime thread (or core.run_here())
//   start_agent_tasks(core.shared(), app);
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"

namespace kelvra_agent::state {

class AgentCore {
 public:
  // Services not given in `parts` (no executor) become the real ones on this core's runtime.
  // The runtime runs on `runtime_threads` threads: those of start(), or, with one thread, the
  // caller of run_here() in their place.
  explicit AgentCore(SharedParts parts, std::size_t runtime_threads = 1);
  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  const std::shared_ptr<Shared>& shared() const { return shared_; }
  boost::asio::io_context& io_context() { return io_; }

  // Starts the runtime threads (once).
  void start();
  // Runs the runtime on the calling thread, until stop(); with one runtime thread, call this
  // or start(), not both.
  void run_here();
  // Ends the runtime; waiting tasks are dropped. Joins the runtime threads.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<kelvra_core::util::BlockingPool> blocking_;
  std::shared_ptr<Shared> shared_;
  std::size_t thread_count_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvra_agent::state
