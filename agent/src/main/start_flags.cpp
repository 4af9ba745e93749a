#include "kelvra/agent/main/start_flags.hpp"

#include <string_view>

#include "kelvra/core/util/build_config.hpp"

namespace kelvra_agent::main {

bool start_hidden(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--hidden") return true;
  }
  return false;
}

CommandLine read_command_line(int argc, const char* const* argv, bool automation_allowed) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view argument = argv[i];
    if (argument == "--hidden") continue;  // read by start_hidden
    if (argument == "--help") {
      line.action = CommandLine::Action::Help;
      return line;
    }
    if (argument == "--version") {
      line.action = CommandLine::Action::Version;
      return line;
    }
    if (argument == "--automation" && automation_allowed) {
      line.automation = true;
      continue;
    }
    // The first argument that is not ours refuses the start, whatever follows it.
    line.action = CommandLine::Action::Refuse;
    line.refused = std::string(argument);
    return line;
  }
  return line;
}

std::string help_text(const std::string& program_name) {
  return "Usage: " + program_name + " [OPTION]\n"
         "Kelvra Agent \u2013 prints from your phone to this computer's printers.\n"
         "\n"
         "  --hidden    start without the window unless no account is paired (the login item\n"
         "              starts the agent this way)\n"
         "  --version   print the version and exit\n"
         "  --help      print this help and exit\n"
         "\n"
         "One agent runs per user: starting it again shows the running agent's window.\n";
}

std::string version_text() { return std::string("kelvra-agent ") + kelvra_core::util::build::kAgentVersion + "\n"; }

std::string refusal_text(const std::string& program_name, const std::string& argument) {
  const bool option = argument.size() > 1 && argument.front() == '-';
  return program_name + (option ? ": unknown option '" : ": unexpected argument '") + argument + "'\n" +
         "Try '" + program_name + " --help' for the options.\n";
}

}  // namespace kelvra_agent::main
