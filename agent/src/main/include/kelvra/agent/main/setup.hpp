#pragma once
// The set-up hook that builds everything once the shell's event loop is ready, and the handlers
// registered with the shell.
#include <memory>

#include "kelvra/agent/main/agent_runtime.hpp"
#include "kelvra/agent/main/shell.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

kelvra_core::util::Status<std::string> setup_agent(const std::shared_ptr<Shell>& app, bool start_hidden,
                                                   AgentRuntime& runtime);

// The handlers of the agent; set-up runs once with the start-hidden flag. `runtime` must
// outlive the shell's event loop; the exit handler stops it.
ShellHandlers agent_handlers(bool start_hidden, AgentRuntime& runtime);

}  // namespace kelvra_agent::main
