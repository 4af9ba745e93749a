#pragma once
// The GTK desktop shell: one GtkApplication (single instance on the session bus), the window
// "main" with its web view, the page served from inside the program, the page bridge
// `window.shell`, the AppIndicator tray, and work posted to the main thread. The rest of the
// agent sees it only as kelvra_agent::main::Shell.
#include <memory>

#include "kelvra/agent/main/shell.hpp"
#include "kelvra/agent/platform/desktop.hpp"
#include "kelvra/agent/shell/page_view.hpp"

namespace kelvra_agent::shell {

struct DesktopFacilities {
  std::unique_ptr<platform::LoginItem> login_item;
  std::unique_ptr<platform::UrlOpener> url_opener;
  std::unique_ptr<platform::Notifier> notifier;
};

struct ShellOptions {
  // Lets WebKitWebDriver drive the real window (only honoured in builds made with the tests).
  bool automation = false;
};

// Builds the application and runs its event loop until the agent exits; returns the exit code.
// Returns 1 with "failed to build Kelvra" on standard error when the application cannot be
// built, and 1 with the set-up error's text when set-up fails.
int run(main::ShellHandlers handlers, DesktopFacilities facilities, ShellOptions options);

}  // namespace kelvra_agent::shell
