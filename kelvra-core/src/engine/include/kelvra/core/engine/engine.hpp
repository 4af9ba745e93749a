#pragma once
// The engine of one paired account: its constants, what it publishes, the commands it
// receives, what it is built from, and the engine itself with the owners of its state.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvra/core/api/agent_api.hpp"
#include "kelvra/core/api/device_info.hpp"
#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/engine/engine_status.hpp"
#include "kelvra/core/engine/job_board.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/engine/journal_store.hpp"
#include "kelvra/core/engine/loop_signals.hpp"
#include "kelvra/core/engine/printer_watch.hpp"
#include "kelvra/core/engine/shared_printer_listing.hpp"
#include "kelvra/core/engine/spooler_events.hpp"
#include "kelvra/core/printing/print_backend.hpp"
#include "kelvra/core/printing/records.hpp"
#include "kelvra/core/realtime/event.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/notify.hpp"
#include "kelvra/core/util/async/watch.hpp"
#include "kelvra/core/util/one_of.hpp"

namespace kelvra_core::engine {

// The target of the engine's log lines.
inline constexpr std::string_view kLog = "kelvra_core::engine";

// The engine's constants; only the heartbeat interval differs between engines.
struct EngineConfig {
  unsigned max_concurrent_jobs = 4;
  // The session's heartbeat_seconds limited to 20..600 s; 60 s without a session.
  util::Clock::duration heartbeat_interval = std::chrono::seconds(60);
  // Heartbeats while the realtime channel is not joined.
  util::Clock::duration poll_interval = std::chrono::seconds(15);
  util::Clock::duration printers_interval = std::chrono::seconds(15);
  // An unchanged printer report is sent again after more than this.
  util::Clock::duration printers_resend_after = std::chrono::seconds(600);
  util::Clock::duration job_poll_interval = std::chrono::seconds(2);
  util::Clock::duration job_lost_after = std::chrono::seconds(90);
  util::Clock::duration retry_base = std::chrono::seconds(2);
};

// The computer's power state. Any other byte value is treated like PowerOff.
enum class PowerEvent : std::uint8_t {
  Sleep = 0,     // going to sleep
  Wake = 1,      // woke up
  PowerOff = 2,  // about to power off
};

// A message on an engine's command channel.
//   EngineCommand c = EngineCommand::Stop{};
//   if (auto* p = c.get_if<EngineCommand::Power>()) ... p->event ...
struct EngineCommandCases {
  struct Realtime {
    realtime::RealtimeEvent event;
    friend bool operator==(const Realtime&, const Realtime&) = default;
  };
  struct Power {
    PowerEvent event;
    // Released once the engine has acted on the command (sent its offline report) or dropped
    // it: the agent holds the computer's sleep until every engine's copy is gone.
    std::shared_ptr<void> done = nullptr;
    friend bool operator==(const Power&, const Power&) = default;
  };
  // The agent quits: report offline, then stop.
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };
  // Stop without a word to the service (unpaired, or paired again).
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct RefreshPrinters {
    friend bool operator==(const RefreshPrinters&, const RefreshPrinters&) = default;
  };
};

struct EngineCommand : EngineCommandCases,
    util::OneOf<EngineCommandCases::Realtime, EngineCommandCases::Power,
                EngineCommandCases::Shutdown, EngineCommandCases::Stop,
                EngineCommandCases::RefreshPrinters> {
  using OneOf::OneOf;
};

// Capacity of an engine's command channel.
inline constexpr std::size_t kCommandChannelCapacity = 64;

// Everything an engine is built from; the account engine task (or a test) fills it.
struct EngineParts {
  std::filesystem::path temp_dir;  // the account's temporary print folder
  api::DeviceInfo device;
  EngineConfig config;
  std::shared_ptr<api::AgentApi> api;
  std::shared_ptr<printing::PrintBackend> backend;
  util::WatchSender<EngineStatus> status;
  Journal journal;
  std::shared_ptr<util::Clock> clock;
  std::shared_ptr<util::BlockingPool> blocking;
  // The agent's spooler job events, which wake the watches early; none: they poll alone.
  std::shared_ptr<SpoolerEvents> spooler_events = nullptr;
  // The agent's printer listing, shared by its engines; none: the engine lists on its own.
  std::shared_ptr<SharedPrinterListing> printer_listing = nullptr;
  // Where the hand-overs' `lp` runs, apart from `blocking`: one waits for a frozen spooler for
  // many minutes, and the journal writes and listings of every account must not queue behind
  // them. None: on `blocking`.
  std::shared_ptr<util::BlockingPool> handovers = nullptr;
};

// What the engine works with and never changes.
struct EngineTools {
  std::filesystem::path temp_dir;  // the account's temporary print folder
  api::DeviceInfo device;          // the body of every heartbeat
  EngineConfig config;
  std::shared_ptr<api::AgentApi> api;
  std::shared_ptr<printing::PrintBackend> backend;
  std::shared_ptr<util::Clock> clock;
  std::shared_ptr<util::BlockingPool> blocking;
  std::shared_ptr<util::BlockingPool> handovers;  // the hand-overs' own (see EngineParts)
  std::shared_ptr<SpoolerEvents> spooler_events;  // may be null
};

// What a job task is given: the tools and the owners a job uses (not the printer watch).
struct JobTask {
  const EngineTools& tools;
  JournalStore& journal;
  JobBoard& board;
  LoopSignals& loop;
};

// One per engine run; shared by the loop and every job task of the account, alive until the
// last of them ends. Its state sits in four owners, each changed only through its methods:
// - the journal store: the journal, its lock, the "unwritable" stop and the owed-cancel round;
// - the job board: the running jobs, the cancel requests and the published status;
// - the printer watch: the listings beside the loop, where they list and the last accepted report;
// - the loop signals: the loop's wake-ups and the reconciliation it owes.
// The loop's steps (claiming, heartbeat, reconciliation, printer syncs) take the engine; a job
// task takes a JobTask.
//
// Threads and locks. The loop, the job tasks, the printer syncs and the owed-cancel rounds are
// coroutines on the agent's one runtime thread; only blocking-pool jobs run elsewhere. Of the
// engine's state those touch the journal, only while they hold its lock, and the "unwritable"
// stop (atomic: it is read without the lock).
// - The running set, the cancel requests and the last accepted printer report are each read or
//   changed in one call that does not wait, so no other task comes between: that call is their
//   lock, held for one update only and never across a wait for the service or the spooler.
// - The journal's lock is a coroutine lock, held for one update only, never across a wait for
//   the service or the spooler. It is held across the file's rewrite on the blocking pool, so
//   that rewrites go one at a time and in order without holding up the runtime thread. The
//   spooler hand-off lets it go on the pool thread before the spooler is called, and takes it
//   there again only with try_hold (a pool thread never waits for it).
// - The only nesting is journal, then running set (reconciliation's orphan check); nothing
//   takes them the other way round.
// - The status channel's write lock is held only while a field of the status changes.
class Engine {
 public:
  explicit Engine(EngineParts parts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine's life from its start to its stop: clears stale temporary files, reconciles
  // with the service, then acts on one source at a time (revocation, commands, the claim
  // signal, the heartbeat, poll and printers timers, a finished printer listing); while it acts,
  // the service's cancels still reach their jobs at once. True when it stopped because the
  // computer was removed from the account; the caller then removes the account.
  static boost::asio::awaitable<bool> run(std::shared_ptr<Engine> engine, util::Receiver<EngineCommand> commands);

  const EngineTools& tools() const { return tools_; }
  JournalStore& journal() { return journal_; }
  JobBoard& board() { return board_; }
  PrinterWatch& printer_watch() { return printer_watch_; }
  LoopSignals& signals() { return signals_; }
  JobTask job_task() { return JobTask{tools_, journal_, board_, signals_}; }

 private:
  const EngineTools tools_;
  JournalStore journal_;
  JobBoard board_;
  PrinterWatch printer_watch_;
  LoopSignals signals_;
};

// A job task's pause: waits for `period`, or less when the engine stops meanwhile. False when
// the engine has stopped (then the task ends without another step).
boost::asio::awaitable<bool> pause_unless_stopped(JobTask task, util::Clock::duration period);

// The same, ended early also by a cancel request for any job (see JobBoard::wait_for_cancel).
boost::asio::awaitable<bool> pause_for_cancel_unless_stopped(JobTask task, util::Clock::duration period);

// The computer's printers, read on the blocking pool; empty when they cannot be listed.
boost::asio::awaitable<std::vector<printing::Printer>> list_local_printers(const EngineTools& tools);

// The same in two halves, so that the listing runs beside another step: started on the pool at
// once, its printers taken later (empty when they could not be listed).
using PrinterListing = util::BlockingCall<printing::PrintResult<std::vector<printing::Printer>>>;
boost::asio::awaitable<PrinterListing> start_local_printers_listing(const EngineTools& tools);
boost::asio::awaitable<std::vector<printing::Printer>> local_printers_of(PrinterListing listing);

// Runs on the blocking pool: the backend's printer listing.
printing::PrintResult<std::vector<printing::Printer>> list_printers_blocking(printing::PrintBackend& backend);

}  // namespace kelvra_core::engine
