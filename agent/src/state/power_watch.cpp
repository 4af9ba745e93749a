// Kept apart from the fan-out so that only the set-up links the logind observer.
#include "kelvra/agent/state/engine_commands.hpp"

namespace kelvra_agent::state {

void watch_power_events(Shared& shared) {
  auto tx = shared.power_tx;
  std::shared_ptr<platform::PowerObserver> observer = platform::observe_power_events(
      [tx](platform::PowerByte value) { (void)tx.try_send(static_cast<kelvra_core::engine::PowerEvent>(value)); });
  std::lock_guard lock(shared.power_mutex);
  shared.power_observer = std::move(observer);
}

}  // namespace kelvra_agent::state
