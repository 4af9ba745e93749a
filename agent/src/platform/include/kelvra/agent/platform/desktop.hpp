#pragma once
// Desktop facilities the agent asks of the platform besides the window: the login item, the
// default browser and notifications. Each returns an error text where the platform gives one.
#include <string>
#include <string_view>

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

}  // namespace kelvra_agent::platform
