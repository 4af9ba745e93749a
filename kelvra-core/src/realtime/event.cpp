/*
 * Names the active case of a RealtimeEvent for logs by visiting its variant. Only Cancel carries
 * data, and its job id is placed between parentheses unchanged.
 */
#include "kelvra/core/realtime/event.hpp"

namespace kelvra_core::realtime {

namespace {
struct Describe {
  std::string operator()(const RealtimeEvent::Connected&) const { return "Connected"; }
  std::string operator()(const RealtimeEvent::Disconnected&) const { return "Disconnected"; }
  std::string operator()(const RealtimeEvent::Jobs&) const { return "Jobs"; }
  std::string operator()(const RealtimeEvent::Cancel& c) const { return "Cancel(" + c.job_id + ")"; }
  std::string operator()(const RealtimeEvent::Revoked&) const { return "Revoked"; }
};
}  // namespace

std::string describe(const RealtimeEvent& event) { return std::visit(Describe{}, event.value); }

}  // namespace kelvra_core::realtime
