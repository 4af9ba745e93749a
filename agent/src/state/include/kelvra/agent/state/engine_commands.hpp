#pragma once
// Commands that go to every account engine at once: power events, printer refresh and quit.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/util/async/channel.hpp"

namespace kelvra_agent::state {

// How long the operating system is held before sleep or power-off at most.
inline constexpr std::chrono::seconds kSleepDelayLimit{3};
inline constexpr std::chrono::milliseconds kQuitPause{1500};

// Starts observing logind's sleep and power-off signals; they go onto the power channel.
// Without a system bus this logs one WARN (in the platform layer) and nothing comes.
void watch_power_events(Shared& shared);

// Hands each power event to every engine, in order. After sleep or power-off the held delay
// is released once every engine has acted on it (sent its offline report), or after 3 s.
boost::asio::awaitable<void> fan_out_power_signals(
    kelvra_core::util::Receiver<kelvra_core::engine::PowerEvent> events, std::shared_ptr<Shared> shared,
    std::shared_ptr<platform::PowerObserver> observer);

boost::asio::awaitable<void> request_printer_refresh(std::shared_ptr<Shared> shared);

// Shutdown to every engine, a 1.5 s pause, then the shell's exit with 0.
boost::asio::awaitable<void> quit_app(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app);

}  // namespace kelvra_agent::state
