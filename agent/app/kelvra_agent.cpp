// kelvra-agent: the desktop print agent. Start-up: the command line (help and version end
// here), logger, start-hidden flag, the agent core, the shell with the agent's
// handlers and facilities, the event loop; set-up runs inside the loop.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvra/agent/main/setup.hpp"
#include "kelvra/agent/main/start_flags.hpp"
#include "kelvra/agent/platform/desktop.hpp"
#include "kelvra/agent/platform/environment.hpp"
#include "kelvra/agent/shell/desktop_shell.hpp"
#include "kelvra/core/util/log.hpp"

namespace {

// A tray program lives all day and mostly sleeps: one malloc arena for all its threads instead
// of one per thread (glibc's default, each keeping its own free pages), and large blocks
// always mapped apart and returned when freed, not kept in the heap (the default moves that
// threshold up after the first large block is freed).
void tune_malloc() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// How long a quit waits for blocking work still running (a spooler command, a journal write):
// a spooler tool stuck in a frozen spooler runs until its own time limit (a minute for the
// quick tools, fifteen for the hand-over's lp).
constexpr std::chrono::seconds kBlockingWorkAtQuit{5};

#ifdef KELVRA_AUTOMATION
constexpr bool kAutomationBuild = true;
#else
constexpr bool kAutomationBuild = false;
#endif

int answer_without_starting(const kelvra_agent::main::CommandLine& line, const char* program_path) {
  using Action = kelvra_agent::main::CommandLine::Action;
  std::string name = "kelvra-agent";
  if (program_path != nullptr && *program_path != '\0') name = std::filesystem::path(program_path).filename().string();
  if (line.action == Action::Help) {
    std::fputs(kelvra_agent::main::help_text(name).c_str(), stdout);
  } else {
    std::fputs(kelvra_agent::main::version_text().c_str(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace platform = kelvra_agent::platform;
  using Action = kelvra_agent::main::CommandLine::Action;
  // Help and the version end here: no desktop, no bus, no data folder.
  const auto line = kelvra_agent::main::read_command_line(argc, argv, kAutomationBuild);
  if (line.action != Action::Run) return answer_without_starting(line, argc > 0 ? argv[0] : nullptr);
  tune_malloc();  // before any thread exists
  try {
    kelvra_core::util::log::install();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot install the logger: %s\n", e.what());
    return 1;
  }
  for (const std::string& argument : line.ignored) {
    kelvra_core::util::log::info("kelvra_agent::main", "argument '{}' ignored: not an option of the agent", argument);
  }
  bool hidden = kelvra_agent::main::start_hidden(argc, argv);
  kelvra_agent::shell::ShellOptions options;
  options.automation = line.automation;

  int code = 0;
  {
    // The agent core first, the shell its front end. Set-up opens the core once the shell knows
    // this is the user's one agent; the core outlives the shell's loop, the shell's exit handler
    // stops its runtime, and the tasks it still holds are destroyed with it here.
    kelvra_agent::state::AgentCore core;
    kelvra_agent::shell::DesktopFacilities facilities{
        platform::autostart_login_item(platform::process_environment(), platform::own_program_path()),
        platform::default_url_opener(), platform::desktop_notifier("Kelvra")};
    code = kelvra_agent::shell::run(kelvra_agent::main::agent_handlers(core, hidden), std::move(facilities), options);
    core.stop();
    if (!core.stop_blocking_work(kBlockingWorkAtQuit)) {
      // The stuck work hands its result to the core's runtime when it ends, so the core stays;
      // the journal is written atomically, so leaving now loses nothing.
      kelvra_core::util::log::warn("kelvra_agent::main", "blocking work still running after {} s: leaving without it",
                                   kBlockingWorkAtQuit.count());
      std::fflush(stdout);
      std::_Exit(code);
    }
  }
  std::fflush(stdout);
  return code;
}
