/*
 * Turns printing records into text: printer states and alert severities become the lowercase words
 * used in JSON, and a job state becomes a short readable label through a visitor over its variant.
 */
#include "kelvra/core/printing/records.hpp"

#include <fmt/format.h>

namespace kelvra_core::printing {

std::string_view printer_state_to_json(PrinterState state) {
  switch (state) {
    case PrinterState::Idle: return "idle";
    case PrinterState::Printing: return "printing";
    case PrinterState::Stopped: return "stopped";
    case PrinterState::Offline: return "offline";
    case PrinterState::Unknown: return "unknown";
  }
  // Reached only for a value outside the listed enumerators, which is also written as unknown.
  return "unknown";
}

std::string_view alert_severity_to_json(AlertSeverity severity) {
  // Any severity other than Warning is written as error.
  return severity == AlertSeverity::Warning ? "warning" : "error";
}

namespace {
struct Describe {
  std::string operator()(const JobState::Pending&) const { return "Pending"; }
  std::string operator()(const JobState::Printing& p) const {
    // An absent count prints as a dash, so 3 impressions of an unknown total give Printing(3/-).
    auto count = [](const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
    return fmt::format("Printing({}/{})", count(p.impressions), count(p.total));
  }
  std::string operator()(const JobState::Completed&) const { return "Completed"; }
  std::string operator()(const JobState::Aborted& a) const { return fmt::format("Aborted({})", a.reasons); }
  std::string operator()(const JobState::Cancelled&) const { return "Cancelled"; }
  std::string operator()(const JobState::NotFound&) const { return "NotFound"; }
};
}  // namespace

std::string describe(const JobState& state) { return std::visit(Describe{}, state.value); }

}  // namespace kelvra_core::printing
