#pragma once
// What the agent asks of its desktop shell beyond the application handle: the tray, and the
// handlers the shell calls for the page's commands, tray and window events, a second launch and
// the set-up. The GTK shell implements it; no toolkit type appears here.
#include <nlohmann/json.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

// The value of a command's answer as the JSON text handed to the page: made from a JSON value,
// or taken as it is from text already written (so the state is answered in the very bytes of
// its "state" event, keys in their declared order).
struct AnswerValue {
  template <class T>
    requires std::constructible_from<nlohmann::json, T>
  AnswerValue(T&& value)  // NOLINT(google-explicit-constructor): answers are written as values
      : json_text(nlohmann::json(std::forward<T>(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}
  static AnswerValue written(std::string json_text) {
    AnswerValue value(nullptr);
    value.json_text = std::move(json_text);
    return value;
  }
  std::string json_text;
};

// One call of `shell.invoke(command, args)` by the page. `answer` may be called from any thread,
// once; the shell hands the value to the page's promise (resolved when `ok`, else rejected).
struct WindowInvocation {
  std::string command;
  nlohmann::json args;
  std::function<void(bool ok, AnswerValue value)> answer;
};

// A menu entry of the tray; an empty id is a separator.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayIconEvent { Click, DoubleClick, Enter, Move, Leave };

struct TrayLayout {
  std::string id;
  std::string png_bytes;
  bool is_template = false;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(TrayIconEvent)> on_icon_event;
};

enum class WindowEventKind { CloseRequested, Other };

struct WindowEvent {
  std::string window_label;
  WindowEventKind kind;
};

class Shell : public state::AppHandle {
 public:
  // The agent needs no Dock icon; nothing to do where there is no Dock.
  virtual void set_accessory_policy() = 0;
  // Builds the tray icon with its menu; the controls change it afterwards.
  virtual kelvra_core::util::Result<std::shared_ptr<state::TrayControls>, std::string> build_tray(TrayLayout layout) = 0;
  // Prevents the pending close of the window and hides it instead (from a window-event handler).
  virtual void prevent_close() = 0;
};

// The handlers registered with the shell at start-up. All are called on the main thread.
struct ShellHandlers {
  // Returns whether the command was one of the agent's; the shell answers unknown ones itself.
  std::function<bool(const std::shared_ptr<Shell>&, WindowInvocation)> on_command;
  // Runs once when the event loop is ready; an error text ends the program.
  std::function<kelvra_core::util::Status<std::string>(const std::shared_ptr<Shell>&)> setup;
  std::function<void(const std::shared_ptr<Shell>&, const WindowEvent&)> on_window_event;
  std::function<void(const std::shared_ptr<Shell>&)> on_second_instance;
  // SIGTERM, SIGINT or SIGHUP reached the agent after set-up: end it as the tray's "quit" does.
  std::function<void(const std::shared_ptr<Shell>&)> on_quit_request;
  // After the event loop has ended (no main-thread work runs any more): stop what set-up
  // started, before the shell goes away.
  std::function<void()> on_exit;
};

}  // namespace kelvra_agent::main
