#pragma once
// The process environment and the user database, behind an interface so that start-up
// rules can be tested without changing the test process's own environment.
#include <optional>
#include <string>

namespace kelvra_agent::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's raw bytes, or nothing when it is unset.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // The current user's home directory from the user database.
  virtual std::optional<std::string> user_database_home() const = 0;
};

// The real environment of this process.
const Environment& process_environment();

}  // namespace kelvra_agent::platform
