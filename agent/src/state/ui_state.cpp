/*
 * Builds the UI snapshot from Shared's view under view_mutex, derives the tray's status line and
 * icon from that snapshot, and serializes the snapshot to JSON for the UI. publish_state runs the
 * three in order. It emits the JSON every time, while tray updates go through a TrayLookQueue:
 * many publishes before the main thread runs collapse into one posted call that shows the latest
 * look, and a look already on the tray is not posted again.
 */
#include "kelvra/agent/state/ui_state.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_set>
#include <utility>

#include "kelvra/agent/state/texts.hpp"

namespace kelvra_agent::state {

namespace printing = kelvra_core::printing;
using OJson = nlohmann::ordered_json;

namespace {

OJson optional_text(const std::optional<std::string>& text) { return text ? OJson(*text) : OJson(nullptr); }

}  // namespace

bool backend_configured(const kelvra_core::api::BackendConfig& config) {
  return config.supabase_url.size() >= 8 && std::string_view(config.supabase_url).substr(0, 8) == "https://" &&
         !config.anon_key.empty();
}

UiState build_ui_state(Shared& shared, AppHandle& app) {
  UiState ui;
  ui.configured = backend_configured(shared.backend_config);
  ui.lang = ui_language();

  // The lock is held until the function returns, including during the login item query below.
  std::lock_guard lock(shared.view_mutex);
  const ViewState& view = shared.view;
  // Printers are deduplicated by name across accounts, so the first account listing a name wins.
  // seen holds views into the view's own strings, which stay valid while the lock is held.
  std::unordered_set<std::string_view> seen;
  for (const AccountEntry& entry : view.accounts) {
    const auto& status = entry.engine_status;
    ui.accounts.push_back(UiAccount{entry.computer_id, entry.computer_name, entry.account_email, status.connected,
                                    status.last_error, entry.members, entry.needs_action});
    // The overall connected flag is true if any account is connected.
    ui.connected = ui.connected || status.connected;
    for (const printing::Printer& p : status.printers) {
      if (!seen.insert(p.name).second) continue;
      UiPrinter printer{p.name, p.model, std::string(printing::printer_state_to_json(p.state)), {}, false};
      printer.alerts.reserve(p.alerts.size());
      for (const printing::PrinterAlert& alert : p.alerts) {
        printer.alerts.push_back(alert.code);
        // has_error is set by any Error-severity alert; alerts of other severities only add their
        // code.
        printer.has_error = printer.has_error || alert.severity == printing::AlertSeverity::Error;
      }
      ui.printers.push_back(std::move(printer));
    }
    for (const auto& job : status.active_jobs) ui.active_jobs.push_back(UiJob{job.id, job.title, job.printer, job.phase});
    // last_error keeps the error of the first account, in order, that has one.
    if (!ui.last_error && status.last_error) ui.last_error = status.last_error;
  }
  ui.notice = view.notice;
  if (view.reverse) ui.reverse = UiReverse{view.reverse->code, view.reverse->qr_svg, view.reverse->expires_at};
  ui.update = view.update;
  auto autostart = app.login_item().is_enabled();
  // A failed query of the login item shows autostart as off.
  ui.autostart = autostart.ok() && autostart.value();
  ui.paired = !view.accounts.empty();
  return ui;
}

TrayLook tray_look(const UiState& state) {
  bool printer_problem = false;
  for (const UiPrinter& p : state.printers) printer_problem = printer_problem || p.has_error;
  bool account_problem = false;
  for (const UiAccount& a : state.accounts) account_problem = account_problem || a.needs_action;

  TrayLook look;
  // The checks run in priority order and the first that holds sets the status. For example, a
  // paired, connected state with one printing job and a printer error reads as printing, not as a
  // printer problem.
  if (!state.configured) {
    look.status = tr("Kurulum eksik");
  } else if (!state.paired) {
    look.status = tr("Eşleştirme bekleniyor");
  } else if (account_problem) {
    look.status = tr("Bir hesapta sorun var");
  } else if (!state.connected) {
    look.status = tr("Bağlanıyor…");
  } else if (!state.active_jobs.empty()) {
    look.status = tr_args("Yazdırılıyor · {printer}", {{"printer", isolated(state.active_jobs.front().printer)}});
  } else if (printer_problem) {
    look.status = tr("Yazıcıda sorun var");
  } else if (state.accounts.size() < 2) {
    look.status = tr_args("Hazır · {count} yazıcı", {{"count", state.printers.size()}});
  } else {
    look.status = tr_args("Hazır · {count} yazıcı · {accounts} hesap",
                          {{"count", state.printers.size()}, {"accounts", state.accounts.size()}});
  }
  look.tooltip = "Kelvra – " + look.status;
  // alert is also raised when the agent is paired but disconnected with an error, while the status
  // then reads as connecting.
  look.alert = printer_problem || account_problem || (state.paired && !state.connected && state.last_error);
  // The icon is marked as a template only when no printer has an error.
  look.is_template = !printer_problem;
  return look;
}

std::string serialize_ui_state(const UiState& s) {
  // ordered_json keeps keys in insertion order, so the emitted JSON lists fields in the order they
  // are set below.
  OJson out = OJson::object();
  out["configured"] = s.configured;
  out["paired"] = s.paired;
  OJson accounts = OJson::array();
  for (const UiAccount& a : s.accounts) {
    OJson account = OJson::object();
    account["computer_id"] = a.computer_id;
    account["computer_name"] = a.computer_name;
    account["email"] = optional_text(a.email);
    account["connected"] = a.connected;
    account["last_error"] = optional_text(a.last_error);
    account["members"] = a.members;
    account["needs_action"] = a.needs_action;
    accounts.push_back(std::move(account));
  }
  out["accounts"] = std::move(accounts);
  out["lang"] = s.lang;
  out["connected"] = s.connected;
  OJson printers = OJson::array();
  for (const UiPrinter& p : s.printers) {
    OJson printer = OJson::object();
    printer["name"] = p.name;
    printer["model"] = optional_text(p.model);
    printer["state"] = p.state;
    printer["alerts"] = p.alerts;
    printer["has_error"] = p.has_error;
    printers.push_back(std::move(printer));
  }
  out["printers"] = std::move(printers);
  OJson jobs = OJson::array();
  for (const UiJob& j : s.active_jobs) {
    OJson job = OJson::object();
    job["id"] = j.id;
    job["title"] = optional_text(j.title);
    job["printer"] = j.printer;
    job["phase"] = j.phase;
    jobs.push_back(std::move(job));
  }
  out["active_jobs"] = std::move(jobs);
  out["last_error"] = optional_text(s.last_error);
  out["notice"] = optional_text(s.notice);
  if (s.reverse) {
    OJson reverse = OJson::object();
    reverse["code"] = s.reverse->code;
    reverse["qr_svg"] = s.reverse->qr_svg;
    reverse["expires_at"] = s.reverse->expires_at;
    out["reverse"] = std::move(reverse);
  } else {
    out["reverse"] = nullptr;
  }
  out["autostart"] = s.autostart;
  if (s.update) {
    OJson update = OJson::object();
    update["platform"] = s.update->platform;
    update["version"] = s.update->version;
    update["download_url"] = s.update->download_url;
    update["notes"] = optional_text(s.update->notes);
    update["min_supported"] = s.update->min_supported;
    out["update"] = std::move(update);
  } else {
    out["update"] = nullptr;
  }
  out["version"] = s.version;
  // Compact output with ensure_ascii off; invalid UTF-8 in any string is replaced instead of
  // throwing.
  return out.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

namespace {

// On the main thread: shows the latest look left by publish_state, if any is still waiting.
void show_latest_tray_look(TrayLookQueue& queue) {
  std::optional<std::pair<TrayHandles, TrayLook>> wanted;
  {
    std::lock_guard lock(queue.mutex);
    // call_queued is cleared first under the lock, so any publish after this point posts a new
    // call.
    queue.call_queued = false;
    wanted = std::exchange(queue.wanted, std::nullopt);
    if (!wanted) return;
    // shown_on and shown record what is about to be on the tray, so publish_state can skip posting
    // an equal look.
    queue.shown_on = wanted->first.get();
    queue.shown = wanted->second;
  }
  const auto& [tray, look] = *wanted;
  // The tray calls run after the queue lock is released.
  tray->set_item_text("status", look.status);
  tray->set_tooltip(look.tooltip);
  tray->set_icon(look.alert ? tray_picture_alert() : tray_picture_normal(), look.is_template);
}

}  // namespace

void publish_state(AppHandle& app, Shared& shared) {
  UiState state = build_ui_state(shared, app);
  TrayHandles tray;
  {
    std::lock_guard lock(shared.tray_mutex);
    // The handles are copied so that the tray can be used after tray_mutex is released.
    if (shared.tray) tray = *shared.tray;
  }
  if (tray) {
    TrayLook look = tray_look(state);
    const std::shared_ptr<TrayLookQueue> queue = shared.tray_looks;
    bool post = false;
    {
      std::lock_guard lock(queue->mutex);
      const bool on_tray = queue->shown_on == tray.get() && queue->shown == look;
      // A queued call shows the latest look, even one that equals what is on the tray now.
      if (!on_tray || queue->call_queued) {
        queue->wanted.emplace(std::move(tray), std::move(look));
        // Only the publish that turns call_queued from false to true posts a call. Later ones only
        // replace wanted, which that single queued call then shows.
        post = !std::exchange(queue->call_queued, true);
      }
    }
    if (post) app.post_to_main_thread([queue] { show_latest_tray_look(*queue); });
  }
  // The JSON is emitted whether or not a tray exists.
  app.emit("state", serialize_ui_state(state));
}

}  // namespace kelvra_agent::state
