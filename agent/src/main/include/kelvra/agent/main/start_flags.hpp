#pragma once
#include <string>

namespace kelvra_agent::main {

// True when any argument, the program path included, is exactly "--hidden" (the login item
// starts the agent that way).
bool start_hidden(int argc, const char* const* argv);

// What the command line asks for. Options are whole arguments, compared as bytes; the program
// path is not read. "--automation" is an option only in builds made with the tests.
struct CommandLine {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Run;
  bool automation = false;
  std::string refused;  // with Refuse: the argument that is not an option of the agent
};
CommandLine read_command_line(int argc, const char* const* argv, bool automation_allowed);

// The text of --help, the line of --version, and what an argument that is refused says (each
// ends with a line end).
std::string help_text(const std::string& program_name);
std::string version_text();
std::string refusal_text(const std::string& program_name, const std::string& argument);

}  // namespace kelvra_agent::main
