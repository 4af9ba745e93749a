#pragma once
// What the agent's state and tasks ask of the desktop shell, the core's front end: the
// application handle (the window, the tray, the "state" event, the desktop facilities). The
// GTK shell implements it; tests use a recording fake. No toolkit type appears here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelvra/agent/platform/desktop.hpp"

namespace kelvra_agent::state {

// The tray's changeable parts: the icon and the "status" and "update" menu items. Every method
// must be called on the main thread (through AppHandle::post_to_main_thread).
class TrayControls {
 public:
  virtual ~TrayControls() = default;
  virtual void set_icon(std::string_view png_bytes, bool is_template) = 0;
  virtual void set_tooltip(std::string_view text) = 0;
  virtual void set_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual void set_item_enabled(std::string_view item_id, bool enabled) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Runs `work` on the main thread: at once when called there, else queued in call order. It
  // never waits for the main thread, so no task of the core waits on a busy or stuck window.
  virtual void post_to_main_thread(std::function<void()> work) = 0;

  // Sends an event with a JSON payload (serialised text) to the window's page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The window "main": shown, unminimised and brought forward; or hidden. Both are queued to the
  // main thread when called elsewhere, without waiting.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;

  virtual platform::LoginItem& login_item() = 0;
  virtual platform::UrlOpener& url_opener() = 0;
  virtual platform::Notifier& notifier() = 0;

  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace kelvra_agent::state
