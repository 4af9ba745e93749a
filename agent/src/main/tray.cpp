/*
 * Builds the tray's layout and dispatches its events. The menu and icon handlers hold the shell
 * weakly and do nothing once it is gone, while `core` is captured by reference and must outlive
 * them. Menu ids route through on_tray_menu_event: "open" shows the window, "refresh" and "quit"
 * go to the core, and "update" opens a checked release address; any other id, such as the disabled
 * "status", does nothing. A request to close the window is turned into hiding it.
 */
#include "kelvra/agent/main/tray.hpp"

#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"

namespace kelvra_agent::main {

using state::tr;
using state::tr_args;

void with_product_tooltip(TrayLayout& layout) { layout.tooltip = "Kelvra"; }

TrayLayout tray_layout(state::AgentCore& core, const std::shared_ptr<Shell>& app) {
  TrayLayout layout;
  layout.id = "kelvra";
  layout.png_bytes = std::string(state::tray_picture_normal());
  // Marked as a template picture rather than a coloured one.
  layout.is_template = true;
  layout.menu = {
      {"status", tr("Kelvra başlatılıyor…"), false},
      {"", "", false},
      {"open", tr("Kelvra'yu Aç"), true},
      {"refresh", tr("Yazıcıları Yenile"), true},
      {"update", tr_args("Sürüm {version}", {{"version", state::kAgentVersion}}), false},
      {"", "", false},
      {"quit", tr("Kelvra'dan Çık"), true},
  };
  layout.menu_on_left_click = true;
  // A strong pointer here would form a cycle: the shell owns the tray, which owns these handlers.
  std::weak_ptr<Shell> weak = app;
  layout.on_menu_event = [&core, weak](std::string_view id) {
    if (auto app = weak.lock()) on_tray_menu_event(core, *app, id);
  };
  layout.on_icon_event = [weak](TrayIconEvent event) {
    if (auto app = weak.lock()) on_tray_icon_event(*app, event);
  };
  // Sets the tooltip last, after the menu and handlers are in place.
  with_product_tooltip(layout);
  return layout;
}

void open_update(state::AgentCore& core, Shell& app, const ReleaseHosts& hosts) {
  auto update = core.offered_update();
  // With no offered release, the item does nothing.
  if (!update) return;
  auto checked = checked_update_url(update->download_url, hosts);
  // An address that fails the check is dropped silently, and the opener's result is ignored.
  if (!checked) return;
  (void)app.url_opener().open(*checked);
}

void on_tray_menu_event(state::AgentCore& core, Shell& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "refresh") {
    core.refresh_printers();
  } else if (item_id == "quit") {
    core.quit();
  } else if (item_id == "update") {
    open_update(core, app, built_in_release_hosts());
  }
}

void on_tray_icon_event(Shell& app, TrayIconEvent event) {
  // Every other icon event is ignored.
  if (event == TrayIconEvent::DoubleClick) show_main_window(app);
}

void on_window_event(Shell& app, const WindowEvent& event) {
  if (event.kind == WindowEventKind::CloseRequested) app.prevent_close();
}

void on_second_instance(Shell& app) { show_main_window(app); }

void show_main_window(state::AppHandle& app) { app.show_window(); }

}  // namespace kelvra_agent::main
