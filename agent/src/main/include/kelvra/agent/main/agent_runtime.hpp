#pragma once
// The asynchronous runtime the agent's tasks run on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "kelvra/core/util/async/blocking_pool.hpp"

namespace kelvra_agent::main {

// The asynchronous runtime: a few worker threads on one io_context, and the blocking pool.
class AgentRuntime {
 public:
  explicit AgentRuntime(unsigned threads = 2);
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  const std::shared_ptr<kelvra_core::util::BlockingPool>& blocking() const { return blocking_; }

  // Ends every task where it stands and joins the threads. Never waits on the main thread.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<kelvra_core::util::BlockingPool> blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvra_agent::main
