#pragma once
// An error that ends set-up, and with it the program. Its text is `message` alone; the
// cause, when there is one, is kept for the log.
#include <optional>
#include <string>

namespace kelvra_agent::main {

struct SetupError {
  std::string message;
  std::optional<std::string> cause;
};

}  // namespace kelvra_agent::main
