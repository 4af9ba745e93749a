/*
 * Reads the agent's command line. start_hidden scans every argument, argv[0] included, for
 * "--hidden". read_command_line skips argv[0] and "--hidden" and returns at the first help or
 * version option, so arguments after it are not read and do not reach `ignored`.
 */
#include "kelvra/agent/main/start_flags.hpp"

#include <string_view>

#include "kelvra/core/util/build_config.hpp"

namespace kelvra_agent::main {

bool start_hidden(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    // Null entries are skipped rather than dereferenced.
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--hidden") return true;
  }
  return false;
}

CommandLine read_command_line(int argc, const char* const* argv, bool automation_allowed) {
  CommandLine line;
  // Example: "agent --foo -v --help" stops at "-v" and gives Version, with ignored holding only
  // "--foo".
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view argument = argv[i];
    if (argument == "--hidden") continue;  // read by start_hidden
    // -h and -v: the short forms most programs (and GTK's own options) give these two.
    if (argument == "--help" || argument == "-h") {
      line.action = CommandLine::Action::Help;
      return line;
    }
    if (argument == "--version" || argument == "-v") {
      line.action = CommandLine::Action::Version;
      return line;
    }
    // When automation is not allowed, "--automation" falls through and is kept in `ignored` like
    // any unknown argument.
    if (argument == "--automation" && automation_allowed) {
      line.automation = true;
      continue;
    }
    line.ignored.emplace_back(argument);
  }
  return line;
}

std::string help_text(const std::string& program_name) {
  return "Usage: " + program_name + " [OPTION]\n"
         "Kelvra Agent \u2013 prints from your phone to this computer's printers.\n"
         "\n"
         "  --hidden       start without the window unless no account is paired (the login item\n"
         "                 starts the agent this way)\n"
         "  -v, --version  print the version and exit\n"
         "  -h, --help     print this help and exit\n"
         "\n"
         "Other arguments are ignored. One agent runs per user: starting it again shows the running\n"
         "agent's window.\n";
}

// One line of program name and build version, ending with a line end.
std::string version_text() { return std::string("kelvra-agent ") + kelvra_core::util::build::kAgentVersion + "\n"; }

}  // namespace kelvra_agent::main
