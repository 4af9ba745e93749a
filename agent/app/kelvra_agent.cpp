// kelvra-agent: the desktop print agent.
#include <cstdio>
#include <exception>

#include "kelvra/agent/main/start_flags.hpp"
#include "kelvra/agent/shell/desktop_shell.hpp"
#include "kelvra/core/util/log.hpp"

namespace {
struct NoLoginItem : kelvra_agent::platform::LoginItem {
  kelvra_core::util::Status<std::string> enable() override { return kelvra_core::util::Unit{}; }
  kelvra_core::util::Status<std::string> disable() override { return kelvra_core::util::Unit{}; }
  kelvra_core::util::Result<bool, std::string> is_enabled() override { return false; }
};
struct NoOpener : kelvra_agent::platform::UrlOpener {
  kelvra_core::util::Status<std::string> open(std::string_view) override { return kelvra_core::util::Unit{}; }
};
struct NoNotifier : kelvra_agent::platform::Notifier {
  void show(std::string_view, std::string_view) override {}
};
}  // namespace

int main(int argc, char** argv) {
  try {
    kelvra_core::util::log::install();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot install the logger: %s\n", e.what());
    return 1;
  }
  bool hidden = kelvra_agent::main::start_hidden(argc, argv);
  kelvra_agent::shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) options.automation |= std::string_view(argv[i]) == "--automation";
  kelvra_agent::main::ShellHandlers handlers;
  handlers.setup = [hidden](const std::shared_ptr<kelvra_agent::main::Shell>& shell) -> kelvra_core::util::Status<std::string> {
    if (!hidden) shell->show_window();
    return kelvra_core::util::Unit{};
  };
  handlers.on_window_event = [](const std::shared_ptr<kelvra_agent::main::Shell>& shell, const kelvra_agent::main::WindowEvent& e) {
    if (e.kind == kelvra_agent::main::WindowEventKind::CloseRequested) shell->prevent_close();
  };
  handlers.on_second_instance = [](const std::shared_ptr<kelvra_agent::main::Shell>& shell) { shell->show_window(); };
  kelvra_agent::shell::DesktopFacilities facilities{std::make_unique<NoLoginItem>(), std::make_unique<NoOpener>(),
                                                    std::make_unique<NoNotifier>()};
  return kelvra_agent::shell::run(std::move(handlers), std::move(facilities), options);
}
