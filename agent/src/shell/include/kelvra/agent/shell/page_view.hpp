#pragma once
// The window's web view lives in a module of its own (kelvra-agent-view.so, found as
// view_module.hpp says), loaded when the window is first shown. WebKit and the libraries it
// brings along cost several megabytes of relocated data in every process that loads them, and
// an agent started hidden at login may never show its window.
//
// Only GTK and standard types cross this line: the module links no part of the agent.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra_agent::shell {

// The scheme, host and first page of the built-in assets.
inline constexpr const char* kPageScheme = "kelvra";
inline constexpr const char* kPageUrl = "kelvra://app/index.html";

// The words of the window's own question dialogs (the page's alert and confirm), in the user's
// language, and that language's direction (the page's, whatever the system's locale says).
struct DialogTexts {
  std::string title;
  std::string ok;
  std::string cancel;
  bool right_to_left = false;
};

struct PageHooks {
  // A command from our own page once set-up is done; false when no handler takes it. `answer`
  // may be called from any thread, once, with the value's JSON text.
  std::function<bool(std::string command, nlohmann::json args,
                     std::function<void(bool ok, std::string value_json)> answer)>
      on_command;
  // Whether set-up is done (commands are refused before).
  std::function<bool()> ready;
  // Runs work on the main thread later (dropped once the main loop has ended).
  std::function<void(std::function<void()>)> post_to_main;
  // A warning for the agent's log.
  std::function<void(std::string_view)> warn;
  // The page's built-in files, and the content-security policy sent with each.
  std::function<std::optional<std::pair<std::string_view, std::string_view>>(std::string_view path)> find_asset;
  std::string content_security_policy;
  // The title and button words of the page's alert and confirm dialogs.
  std::function<DialogTexts()> dialog_texts;
};

class PageView {
 public:
  virtual ~PageView() = default;
  // Makes the view inside the window and loads the page, once.
  virtual void ensure_view() = 0;
  // Hands an event to the page (only while it shows our own page).
  virtual void deliver_event(const std::string& event, const std::string& payload) = 0;
  // Lets WebKitWebDriver drive the view (builds with test support only).
  virtual void start_automation() = 0;
};

// The module's entry point, looked up by this name.
using MakePageView = PageView* (*)(GtkWidget* window, bool automation, PageHooks hooks);
inline constexpr const char* kMakePageViewSymbol = "kelvra_make_page_view";
// The agent's version the module was built for, checked before the entry point is called.
using PageViewVersion = const char* (*)();
inline constexpr const char* kPageViewVersionSymbol = "kelvra_page_view_version";
inline constexpr const char* kPageViewModuleName = "kelvra-agent-view.so";

}  // namespace kelvra_agent::shell
