#pragma once
// The tray menu and icon as set-up builds them, and the handlers the shell calls for tray,
// window and second-launch events.
#include <memory>
#include <string_view>

#include "kelvra/agent/main/shell.hpp"
#include "kelvra/agent/main/update_url.hpp"
#include "kelvra/agent/state/agent_core.hpp"

namespace kelvra_agent::main {

// The tray as built: "status" (disabled), separator, "open", "refresh", "update" (disabled,
// the version), separator, "quit"; the normal picture as a template; the tooltip "Kelvra".
// The layout's handlers post to `core` and call back into `app` (held weakly: the shell owns
// the tray); the core outlives the shell.
TrayLayout tray_layout(state::AgentCore& core, const std::shared_ptr<Shell>& app);

void with_product_tooltip(TrayLayout& layout);

void on_tray_menu_event(state::AgentCore& core, Shell& app, std::string_view item_id);
void on_tray_icon_event(Shell& app, TrayIconEvent event);
void on_window_event(Shell& app, const WindowEvent& event);
void on_second_instance(Shell& app);
void show_main_window(state::AppHandle& app);

// The "update" item's action with the given hosts: opens the release's address when it passes
// the check; otherwise, or with no release known, nothing.
void open_update(state::AgentCore& core, Shell& app, const ReleaseHosts& hosts);

}  // namespace kelvra_agent::main
