/*
 * Runs one io_context on worker threads that a work guard keeps busy until stop releases the
 * guard, stops the context and joins the threads.
 */
#include "kelvra/agent/main/agent_runtime.hpp"

namespace kelvra_agent::main {

AgentRuntime::AgentRuntime(unsigned threads)
    : work_(io_.get_executor()), blocking_(std::make_shared<kelvra_core::util::BlockingPool>()) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

AgentRuntime::~AgentRuntime() { stop(); }

void AgentRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace kelvra_agent::main
