#pragma once
// Sleep, wake and power-off notices of the operating system (logind on Linux).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kelvra_agent::platform {

// One byte as the engines take it: 0 going to sleep, 1 woke up, 2 powering off.
using PowerByte = std::uint8_t;

class PowerObserver {
 public:
  virtual ~PowerObserver() = default;
  // Called by the agent once every engine has taken the sleep or power-off event (or after its
  // own time limit): the operating system may go on. Harmless when nothing is held.
  virtual void release_sleep_delay() = 0;
};

// Starts observing; `on_event` is called from the observer's own thread and must not block.
// Going to sleep or powering off waits for release_sleep_delay(), at most `delay_limit`.
// Without a system bus or logind this logs one WARN and gives an observer that never calls back.
std::unique_ptr<PowerObserver> observe_power_events(std::function<void(PowerByte)> on_event,
                                                    std::chrono::milliseconds delay_limit = std::chrono::seconds(3));

}  // namespace kelvra_agent::platform
