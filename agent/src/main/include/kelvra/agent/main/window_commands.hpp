#pragma once
// The eleven commands the window's page invokes: one table of name, argument rules and the
// agent core's method that carries it out.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kelvra/agent/main/shell.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

// Looks the command up by name; false for a name that is not one of the eleven (the shell then
// answers with its own failure). A command whose arguments do not decode is answered with the
// argument error. Immediate commands answer before it returns; background ones answer from
// their task on the core's runtime.
bool handle_window_command(state::AgentCore& core, WindowInvocation invocation);

// Argument decoding: the shell's argument error when a required key is missing or has another
// JSON type; "name" style optional keys accept a missing key and null.
kelvra_core::util::Result<std::string, std::string> string_arg(const WindowInvocation& call, const char* key);
kelvra_core::util::Result<bool, std::string> bool_arg(const WindowInvocation& call, const char* key);
kelvra_core::util::Result<std::optional<std::string>, std::string> optional_string_arg(const WindowInvocation& call,
                                                                                        const char* key);

}  // namespace kelvra_agent::main
