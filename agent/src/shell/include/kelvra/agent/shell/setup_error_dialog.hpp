#pragma once
// A set-up error that ends the agent, shown to a user who started it from the desktop's menu:
// such a start has no terminal, so standard error alone would reach only the journal.
#include <functional>
#include <string>

namespace kelvra_agent::shell {

// Whether the user can read standard error (it is a terminal).
bool stderr_is_a_terminal();

// Shows `error` in an error dialog (GTK must be initialised) and calls `dismissed` on the main
// thread once the user has closed it.
void show_setup_error_dialog(const std::string& error, std::function<void()> dismissed);

}  // namespace kelvra_agent::shell
