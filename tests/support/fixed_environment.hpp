#pragma once
#include <map>
#include <optional>
#include <string>

#include "kelvra/agent/platform/environment.hpp"

namespace kelvra_agent::platform {

// An environment with fixed contents.
class FixedEnvironment final : public Environment {
 public:
  std::map<std::string, std::string> variables;
  std::optional<std::string> database_home;

  // A name absent from the map gives nullopt, which is distinct from a variable set to an empty
  // string.
  std::optional<std::string> get(const std::string& name) const override {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> user_database_home() const override { return database_home; }
};

}  // namespace kelvra_agent::platform
