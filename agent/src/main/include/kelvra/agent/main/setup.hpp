#pragma once
// The set-up hook that builds everything once the shell's event loop is ready, and the handlers
// registered with the shell.
#include <memory>

#include "kelvra/agent/main/shell.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

// Builds the agent core (its runtime, blocking pool and Shared) into `core` and starts it.
kelvra_core::util::Status<std::string> setup_agent(const std::shared_ptr<Shell>& app, bool start_hidden,
                                                   std::unique_ptr<state::AgentCore>& core);

// The handlers of the agent; set-up runs once with the start-hidden flag. `core` must outlive the
// shell's event loop; the exit handler stops its runtime.
ShellHandlers agent_handlers(bool start_hidden, std::unique_ptr<state::AgentCore>& core);

}  // namespace kelvra_agent::main
