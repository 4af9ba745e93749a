#pragma once
#include <string>
#include <vector>

namespace kelvra_agent::main {

// True when any argument, the program path included, is exactly "--hidden" (the login item
// starts the agent that way).
bool start_hidden(int argc, const char* const* argv);

// What the command line asks for. Options are whole arguments, compared as bytes; the program
// path is not read. "--automation" is an option only in builds made with the tests. Any other
// argument is ignored, so a launcher or desktop that adds one of its own still starts the agent.
struct CommandLine {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  bool automation = false;
  std::vector<std::string> ignored;  // the arguments that are not options of the agent, in order
};
CommandLine read_command_line(int argc, const char* const* argv, bool automation_allowed);

// The text of --help and the line of --version (each ends with a line end).
std::string help_text(const std::string& program_name);
std::string version_text();

}  // namespace kelvra_agent::main
