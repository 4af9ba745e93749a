#pragma once
// What the operating system says about this computer. On macOS these are the answers of
// `scutil --get ComputerName` and `sw_vers -productVersion`.
#include <optional>
#include <string>

namespace kelvra_agent::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The computer's user-facing name as raw bytes, or nothing when the system has no answer.
  virtual std::optional<std::string> computer_name() const = 0;
  // The operating system's product version as raw bytes, or nothing.
  virtual std::optional<std::string> product_version() const = 0;
};

// Linux: the pretty host name of /etc/machine-info, else gethostname(); VERSION_ID of
// /etc/os-release, else /usr/lib/os-release.
const SystemInfo& system_info();

// The value of KEY in a KEY=VALUE file such as os-release or machine-info, its quotes and
// escapes undone as systemd writes them.
std::optional<std::string> key_value_file_entry(const std::string& text, const std::string& key);

}  // namespace kelvra_agent::platform
