#include "kelvra/core/engine/engine_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <type_traits>
#include <variant>

#include "kelvra/core/engine/claiming.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/heartbeat.hpp"
#include "kelvra/core/engine/loop_timer.hpp"
#include "kelvra/core/engine/printer_report.hpp"
#include "kelvra/core/engine/printer_sync.hpp"
#include "kelvra/core/engine/reconcile.hpp"
#include "kelvra/core/engine/stale_files.hpp"
#include "kelvra/core/engine/watch.hpp"

namespace kelvra_core::engine {

namespace {

using Timer = LoopTimer<util::Clock::time_point>;

// What a turn took: the source and, for a command, the command itself.
struct Taken {
  LoopSource source;
  std::optional<EngineCommand> command;
  util::Clock::time_point due{};  // a timer tick's scheduled moment
};

// The command channel as the loop reads it.
struct CommandIntake {
  util::Receiver<EngineCommand>& channel;
  // A closed channel (only possible when every sender is gone) is never ready again.
  bool open = true;
  // Commands taken while an action ran, other than the service's cancels: the next turns take
  // them, in the order they came, before the channel's.
  std::deque<EngineCommand> held;
};

struct LoopState {
  Engine& engine;
  CommandIntake& commands;
  Timer heartbeat;
  Timer poll;
  Timer printers;
};

// Takes the source if it is ready now; leaves it as it is otherwise.
std::optional<Taken> try_take(LoopState& s, LoopSource source, util::Clock::time_point now, bool poll_disabled) {
  switch (source) {
    case LoopSource::Revoke:
      if (s.engine.signals().revoke_notify.try_take_permit()) return Taken{source, std::nullopt};
      return std::nullopt;
    case LoopSource::Command:
      if (!s.commands.held.empty()) {
        Taken taken{source, std::move(s.commands.held.front())};
        s.commands.held.pop_front();
        return taken;
      }
      if (!s.commands.open || !s.commands.channel.ready()) return std::nullopt;
      if (auto command = s.commands.channel.try_recv()) return Taken{source, std::move(command)};
      s.commands.open = false;  // ready without a message: closed for good
      return std::nullopt;
    case LoopSource::Claim:
      if (s.engine.signals().claim_notify.try_take_permit()) return Taken{source, std::nullopt};
      return std::nullopt;
    case LoopSource::Heartbeat:
      if (!s.heartbeat.due(now)) return std::nullopt;
      s.heartbeat.take(now);
      return Taken{source, std::nullopt};
    case LoopSource::Poll:
      if (poll_disabled || !s.poll.due(now)) return std::nullopt;
      s.poll.take(now);
      return Taken{source, std::nullopt};
    case LoopSource::Printers: {
      if (!s.printers.due(now)) return std::nullopt;
      const auto due = s.printers.deadline();
      s.printers.take(now);
      return Taken{source, std::nullopt, due};
    }
    case LoopSource::Listing:
      if (s.engine.signals().listing_notify.try_take_permit()) return Taken{source, std::nullopt};
      return std::nullopt;
  }
  return std::nullopt;
}

// Sleeps until one of the sources could be ready, then checks them all without consuming
// any, from a random start, and takes the first ready one.
boost::asio::awaitable<Taken> next_source(LoopState& s, bool poll_disabled) {
  using namespace boost::asio::experimental::awaitable_operators;
  util::Clock& clock = *s.engine.tools().clock;
  for (;;) {
    const auto now = clock.now();
    const std::size_t first = random_first_source();
    for (std::size_t k = 0; k < kLoopSourceCount; ++k) {
      const auto source = static_cast<LoopSource>((first + k) % kLoopSourceCount);
      if (auto taken = try_take(s, source, now, poll_disabled)) co_return std::move(*taken);
    }

    auto deadline = std::min(s.heartbeat.deadline(), s.printers.deadline());
    if (!poll_disabled) deadline = std::min(deadline, s.poll.deadline());
    // The waits that lose end quietly: an idle engine takes this turn for every event.
    LoopSignals& signals = s.engine.signals();
    constexpr auto quietly = util::cancel_quietly;
    if (s.commands.open) {
      co_await (signals.revoke_notify.wait_ready(quietly) || s.commands.channel.wait_ready(quietly) ||
                signals.claim_notify.wait_ready(quietly) || signals.listing_notify.wait_ready(quietly) ||
                clock.sleep_until(deadline, quietly));
    } else {
      co_await (signals.revoke_notify.wait_ready(quietly) || signals.claim_notify.wait_ready(quietly) ||
                signals.listing_notify.wait_ready(quietly) || clock.sleep_until(deadline, quietly));
    }
  }
}

// Beside an action: a cancel from the service reaches its job at once, however long the action
// takes (final reports retried through a status outage take tens of seconds). Other commands
// are kept, in order, for the turns after it, up to the channel's own capacity, so that their
// senders are held back as before. Ends only by cancellation, when the action is done.
// It loses the race with every action, so its waits end quietly (no exception each time).
boost::asio::awaitable<void> take_cancels_meanwhile(Engine& engine, CommandIntake& commands) {
  for (;;) {
    if (!commands.open || commands.held.size() >= kCommandChannelCapacity) {
      util::Notify never;  // nothing more to take until the action ends
      co_await never.notified(util::cancel_quietly);
      co_return;
    }
    co_await commands.channel.wait_ready(util::cancel_quietly);
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    std::optional<EngineCommand> command = commands.channel.try_recv();
    if (!command) {
      commands.open = false;  // ready without a message: closed for good
      continue;
    }
    const auto* realtime = command->get_if<EngineCommand::Realtime>();
    const auto* cancel = realtime ? realtime->event.get_if<realtime::RealtimeEvent::Cancel>() : nullptr;
    if (cancel) {
      engine.board().request_cancel(cancel->job_id);
    } else {
      commands.held.push_back(std::move(*command));
    }
  }
}

// An action's end as a value: its result, or the exception that ended it.
template <class T>
struct ActionEnd {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

template <class T>
boost::asio::awaitable<ActionEnd<T>> end_of(boost::asio::awaitable<T> action) {
  ActionEnd<T> end;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(action);
      end.value.emplace();
    } else {
      end.value.emplace(co_await std::move(action));
    }
  } catch (...) {
    end.error = std::current_exception();
  }
  co_return end;
}

// Runs one of the loop's actions to its end while the service's cancels go straight to their jobs.
// `||` waits for the first side that succeeds, so the action is made to succeed always and its
// exception is rethrown here: a throwing action ends the run instead of leaving the loop waiting
// for the intake, which never ends by itself.
template <class T>
boost::asio::awaitable<T> while_taking_cancels(Engine& engine, CommandIntake& commands,
                                               boost::asio::awaitable<T> action) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto done = co_await (end_of(std::move(action)) || take_cancels_meanwhile(engine, commands));
  ActionEnd<T> end = std::get<0>(std::move(done));
  if (end.error) std::rethrow_exception(end.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*end.value);
}

enum class Next { Continue, StopRevoked, Stop };

boost::asio::awaitable<Next> act_on_command(const std::shared_ptr<Engine>& engine, EngineCommand command) {
  if (const auto* rt = command.get_if<EngineCommand::Realtime>()) {
    const realtime::RealtimeEvent& event = rt->event;
    if (event.is<realtime::RealtimeEvent::Connected>()) {
      engine->board().set_connected(true);
      co_await reconcile_with_server(engine);
    } else if (event.is<realtime::RealtimeEvent::Disconnected>()) {
      engine->board().set_connected(false);
    } else if (event.is<realtime::RealtimeEvent::Jobs>()) {
      co_await claim_jobs(engine);
    } else if (const auto* cancel = event.get_if<realtime::RealtimeEvent::Cancel>()) {
      engine->board().request_cancel(cancel->job_id);
    } else if (event.is<realtime::RealtimeEvent::Revoked>()) {
      engine->board().mark_status_revoked();
      co_return Next::StopRevoked;
    }
    co_return Next::Continue;
  }
  if (const auto* power = command.get_if<EngineCommand::Power>()) {
    switch (power->event) {
      case PowerEvent::Sleep:
        (void)co_await engine->tools().api->go_offline("sleep");  // the answer does not matter
        break;
      case PowerEvent::Wake:
        co_await reconcile_with_server(engine);
        break;
      default:  // powering off, and any value not known
        (void)co_await engine->tools().api->go_offline("shutdown");
        break;
    }
    co_return Next::Continue;
  }
  if (command.is<EngineCommand::Shutdown>()) {
    (void)co_await engine->tools().api->go_offline("shutdown");
    co_return Next::Stop;
  }
  if (command.is<EngineCommand::Stop>()) co_return Next::Stop;
  if (command.is<EngineCommand::RefreshPrinters>()) {
    // Resume, list, then report and claim once the listing is back (beside the loop).
    PrinterSyncRequest refresh{.force = true, .claim_always = true, .resume_first = true};
    co_await ask_for_printer_sync(engine, refresh);
  }
  co_return Next::Continue;
}

}  // namespace

printing::PrintResult<util::Unit> resume_paused_printers_blocking(printing::PrintBackend& backend) {
  return backend.resume_paused_printers();
}

util::Clock::time_point common_printers_tick(util::Clock::time_point start, util::Clock::duration period) {
  if (period <= util::Clock::duration::zero()) return start + period;
  const auto earliest = (start + period).time_since_epoch();
  const auto periods = (earliest + period - util::Clock::duration(1)) / period;  // rounded up
  return util::Clock::time_point(periods * period);
}

std::size_t random_first_source() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, kLoopSourceCount - 1)(generator);
}

boost::asio::awaitable<bool> Engine::run(std::shared_ptr<Engine> engine, util::Receiver<EngineCommand> commands) {
  Engine& e = *engine;
  // However the loop ends, its job tasks end at their next wait: the account's next run waits
  // for this engine to be gone before it loads the journal.
  struct StopJobTasksOnExit {
    LoopSignals& signals;
    ~StopJobTasksOnExit() { signals.stop(); }
  } stop_on_exit{e.signals()};
  CommandIntake intake{commands, true, {}};
  remove_stale_temp_files(e.tools().temp_dir);
  co_await while_taking_cancels(e, intake, reconcile_with_server(engine));

  // Each timer's first tick is due now and taken here, so the loop's first comes a period later.
  const auto start = e.tools().clock->now();
  const EngineConfig& config = e.tools().config;
  LoopState s{e,
              intake,
              Timer(start + config.heartbeat_interval, config.heartbeat_interval, LateTicks::CatchUp),
              Timer(start + config.poll_interval, config.poll_interval, LateTicks::Skip),
              Timer(common_printers_tick(start, config.printers_interval), config.printers_interval,
                    LateTicks::CatchUp)};

  // Every action below runs to its end before the next turn; meanwhile only the service's
  // cancels are acted on.
  for (;;) {
    const bool poll_disabled = e.board().connected();
    Taken taken = co_await next_source(s, poll_disabled);
    switch (taken.source) {
      case LoopSource::Revoke:
        e.board().mark_status_revoked();
        co_return true;
      case LoopSource::Command: {
        const Next next = co_await while_taking_cancels(e, intake, act_on_command(engine, std::move(*taken.command)));
        if (next == Next::StopRevoked) co_return true;
        if (next == Next::Stop) co_return false;
        break;
      }
      case LoopSource::Claim:
        co_await while_taking_cancels(e, intake, claim_jobs(engine));
        break;
      case LoopSource::Heartbeat:
      case LoopSource::Poll:
        // An owed reconciliation takes the tick's place (it begins with the heartbeat).
        if (e.signals().reconciliation_owed()) {
          co_await while_taking_cancels(e, intake, reconcile_with_server(engine));
        } else {
          co_await while_taking_cancels(e, intake, heartbeat_tick(engine));
        }
        break;
      case LoopSource::Printers: {
        // The listing runs beside the loop; its report (and claim) follow when it is back.
        // The tick asks from its scheduled moment: the other engines' ticks of that moment
        // share one listing.
        PrinterSyncRequest tick{.claim_if_accepted = true, .asked_at = taken.due};
        co_await while_taking_cancels(e, intake, ask_for_printer_sync(engine, tick));
        break;
      }
      case LoopSource::Listing:
        co_await while_taking_cancels(e, intake, act_on_finished_listings(engine));
        break;
    }
  }
}

}  // namespace kelvra_core::engine
