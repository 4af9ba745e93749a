#pragma once
// Putting accounts to work: entering them into the window state, running each one's engine
// with its companion tasks, storing new pairings, and the agent's start.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/api/pairing_records.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/realtime/event.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/watch.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::state {

// Enters the account (replacing an entry of the same computer id in its place, whose engine
// gets Stop) and starts its account engine task with the next generation.
void add_account(const std::shared_ptr<Shared>& shared, const std::shared_ptr<AppHandle>& app,
                 Registration registration);

// Once, after set-up: the power fan-out, one engine per stored account, the release check.
void start_agent_tasks(const std::shared_ptr<Shared>& shared, const std::shared_ptr<AppHandle>& app);

// Stores a new pairing (token, then accounts.json) and adds the account. The error is the
// text of the failed file operation; blocking: call it where blocking is allowed.
kelvra_core::util::Status<std::string> save_pairing(const std::shared_ptr<Shared>& shared,
                                                    const std::shared_ptr<AppHandle>& app,
                                                    kelvra_core::api::PairingResult result);

// The account engine task: session, account details, journal, temporary folder, engine,
// realtime supervisor and companions, then Engine::run until it stops.
boost::asio::awaitable<AccountRunEnd> run_account_engine(
    std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app, std::string computer_id,
    kelvra_core::api::RealtimeConfig realtime, std::string device_token, std::uint64_t generation, RunGate gate,
    kelvra_core::util::Sender<kelvra_core::engine::EngineCommand> commands_tx,
    kelvra_core::util::Receiver<kelvra_core::engine::EngineCommand> commands_rx);

// Carries realtime events into the engine's command channel until either side closes.
boost::asio::awaitable<void> forward_realtime_events(
    kelvra_core::util::Receiver<kelvra_core::realtime::RealtimeEvent> events,
    kelvra_core::util::Sender<kelvra_core::engine::EngineCommand> commands);

// Copies each new engine status into the entry of (computer_id, generation) and publishes.
boost::asio::awaitable<void> follow_engine_status(std::shared_ptr<AppHandle> app, std::shared_ptr<Shared> shared,
                                                  std::string computer_id, std::uint64_t generation,
                                                  kelvra_core::util::WatchReceiver<kelvra_core::engine::EngineStatus> status);

// The heartbeat interval for a session's heartbeat_seconds: 20..600 s.
std::uint64_t clamp_heartbeat_seconds(std::uint64_t seconds);

}  // namespace kelvra_agent::state
