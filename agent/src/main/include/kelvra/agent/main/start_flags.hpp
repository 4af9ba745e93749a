#pragma once

namespace kelvra_agent::main {

// True when any argument, the program path included, is exactly "--hidden" (the login item
// starts the agent that way).
bool start_hidden(int argc, const char* const* argv);

}  // namespace kelvra_agent::main
