#pragma once
// What an engine publishes about itself, for the window.
#include <optional>
#include <string>
#include <vector>

#include "kelvra/core/printing/records.hpp"

namespace kelvra_core::engine {

// One running job that has reached a phase, as the window shows it.
struct ActiveJob {
  std::string id;
  std::string printer;  // the job's printer_system_name, or empty
  std::string phase;    // "transferring", "sending" or "printing"
  std::optional<std::string> title;
  friend bool operator==(const ActiveJob&, const ActiveJob&) = default;
};

// What an engine publishes about itself (the one value of its status channel).
struct EngineStatus {
  std::vector<printing::Printer> printers;
  std::vector<ActiveJob> active_jobs;
  std::optional<std::string> last_error;
  bool connected = false;  // the realtime channel is joined
  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

}  // namespace kelvra_core::engine
