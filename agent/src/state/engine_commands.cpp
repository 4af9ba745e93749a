/*
 * Broadcasts commands to every engine over their command channels. Each coroutine first copies the
 * senders from view.accounts under view_mutex, then awaits each send with the lock released, so a
 * full channel never blocks the view. Power events are relayed until their channel closes. Sleep
 * and power-off events carry a shared token, and the held sleep delay ends either when the engines
 * drop their last copy of the token or when the timer fires. Refresh and quit are one-shot
 * broadcasts; quit releases its Shared, then exits the app after a pause.
 */
#include "kelvra/agent/state/engine_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <utility>
#include <vector>

namespace kelvra_agent::state {

namespace engine = kelvra_core::engine;
namespace util = kelvra_core::util;

namespace {

using CommandSenders = std::vector<util::Sender<engine::EngineCommand>>;

CommandSenders copy_senders(Shared& shared) {
  CommandSenders senders;
  std::lock_guard lock(shared.view_mutex);
  senders.reserve(shared.view.accounts.size());
  for (const AccountEntry& e : shared.view.accounts) senders.push_back(e.command_tx);
  return senders;
}

// Sends to each engine in turn, waiting for room; an engine that is gone is skipped.
boost::asio::awaitable<void> send_to_each(CommandSenders senders, engine::EngineCommand command) {
  for (auto& tx : senders) {
    (void)co_await tx.send(command);
    // This copy of the sender is dropped as soon as its command is sent, not at the end of the
    // loop.
    tx = {};
  }
}

boost::asio::awaitable<void> release_after(std::shared_ptr<util::Clock> clock, std::function<void()> release) {
  co_await clock->sleep_for(kSleepDelayLimit);
  release();
}

}  // namespace

boost::asio::awaitable<void> fan_out_power_signals(util::Receiver<engine::PowerEvent> events,
                                                   std::shared_ptr<Shared> shared,
                                                   std::shared_ptr<platform::PowerObserver> observer) {
  for (;;) {
    std::optional<engine::PowerEvent> event = co_await events.recv();
    if (!event) co_return;
    CommandSenders senders = copy_senders(*shared);

    // Before sleep or power-off the held delay goes once every engine's copy of `done` is
    // released (each has sent its offline report) or after the time limit, whichever is first.
    std::shared_ptr<void> done;
    // Wake carries no token, and without an observer there is no delay to release.
    if (*event != engine::PowerEvent::Wake && observer) {
      auto released = std::make_shared<std::atomic<bool>>(false);
      std::function<void()> release = [observer, released] {
        // exchange makes the release happen once: whichever comes first, the timer or the last
        // token copy, calls the observer, and the later one does nothing.
        if (!released->exchange(true)) observer->release_sleep_delay();
      };
      // The pointer is null, but the deleter still runs when the last copy dies. This local copy
      // goes away at the end of the pass, leaving only the engines' copies.
      done = std::shared_ptr<void>(nullptr, [release](void*) { release(); });
      boost::asio::co_spawn(shared->services.executor, release_after(shared->services.clock, release),
                            boost::asio::detached);
    }
    for (auto& tx : senders) {
      // Each engine gets its own copy of done, so the release waits for all of them.
      engine::EngineCommand command = engine::EngineCommand::Power{*event, done};
      (void)co_await tx.send(std::move(command));
      tx = {};
    }
  }
}

boost::asio::awaitable<void> request_printer_refresh(std::shared_ptr<Shared> shared) {
  CommandSenders senders = copy_senders(*shared);
  co_await send_to_each(std::move(senders), engine::EngineCommand::RefreshPrinters{});
}

boost::asio::awaitable<void> quit_app(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app) {
  CommandSenders senders = copy_senders(*shared);
  std::shared_ptr<util::Clock> clock = shared->services.clock;
  // The clock is copied out first, because it is still needed for the pause after this coroutine
  // gives up its reference to Shared.
  shared.reset();
  co_await send_to_each(std::move(senders), engine::EngineCommand::Shutdown{});
  co_await clock->sleep_for(kQuitPause);
  // Runs after the pause, whether or not every engine has finished shutting down.
  app->exit(0);
}

}  // namespace kelvra_agent::state
