#pragma once
// Desktop facilities the agent asks of the platform besides the window: the login item, the
// default browser and notifications. Each returns an error text where the platform gives one.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kelvra/agent/platform/environment.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::platform {

// Starting the agent at login, with the single argument "--hidden".
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual kelvra_core::util::Status<std::string> enable() = 0;
  virtual kelvra_core::util::Status<std::string> disable() = 0;
  virtual kelvra_core::util::Result<bool, std::string> is_enabled() = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual kelvra_core::util::Status<std::string> open(std::string_view url) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Plain texts; the implementation escapes them for the notification server. Failures are
  // ignored by callers, so this returns nothing.
  virtual void show(std::string_view summary, std::string_view body) = 0;
};

// The agent's application id: the name of its autostart entry, its secrets' service and its
// single-instance name on the session bus.
inline constexpr std::string_view kApplicationId = "com.dorvanek.kelvra.agent";

// The path of the running program (/proc/self/exe, links resolved), or an empty path when it
// cannot be read. The login item names it, so it starts the program the user runs now (the
// installed one once installed).
std::filesystem::path own_program_path();

// The program's path from the text of /proc/self/exe. A program replaced while it runs (a
// package upgrade) reads "<path> (deleted)": its path is where the new program now is.
std::filesystem::path program_path_from_link(std::string_view link);

// An XDG autostart entry, $XDG_CONFIG_HOME/autostart/com.dorvanek.kelvra.agent.desktop (default
// ~/.config/autostart), that starts `program` with "--hidden". Enabling writes it, disabling
// deletes it; it is enabled when it exists and is not marked Hidden=true. The entry is read at
// the first is_enabled() and after a failed change; otherwise the answer is the last one read
// or set (the window state asks at every publish, and only the window's switch changes it).
std::unique_ptr<LoginItem> autostart_login_item(const Environment& env, std::filesystem::path program);

// The user's default handler of the address's scheme (GIO); errors are GIO's messages.
std::unique_ptr<UrlOpener> default_url_opener();

// Desktop notifications through the session's notification server (libnotify) under the
// application name `app_name`. show() never waits: a thread of the notifier's own talks to the
// server, and a missing or stuck server only loses that notification.
std::unique_ptr<Notifier> desktop_notifier(std::string app_name);

}  // namespace kelvra_agent::platform
