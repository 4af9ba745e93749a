#pragma once
// The set-up hook that builds everything once the shell's event loop is ready, and the handlers
// registered with the shell.
#include <memory>

#include "kelvra/agent/main/shell.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

// Opens the agent core (made by main() before the shell) with this computer's folders and
// settings, attaches the shell as its front end and starts its runtime. It runs once the shell
// knows it is the one agent of the user (a second launch only hands over to the first).
kelvra_core::util::Status<std::string> setup_agent(state::AgentCore& core, const std::shared_ptr<Shell>& app,
                                                   bool start_hidden);

// The handlers of the agent: the page's and the tray's commands go to `core`; set-up runs once
// with the start-hidden flag. `core` must outlive the shell's event loop; the exit handler stops
// its runtime.
ShellHandlers agent_handlers(state::AgentCore& core, bool start_hidden);

}  // namespace kelvra_agent::main
