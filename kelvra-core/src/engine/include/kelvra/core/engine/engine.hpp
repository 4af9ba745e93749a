#pragma once
// The engine of one paired account: the state shared by its loop and its job tasks, the
// status it publishes, the commands it receives, and the small operations several parts of
// the engine use.
//
// Locks: the journal's, the running set's, the cancel requests' and the printer report
// cache's are each held for one update only, never across a wait for the service or the
// spooler. The journal's is a coroutine lock, held across the file's rewrite on the blocking
// pool so that rewrites go one at a time and in order without holding up a runtime thread.
// The spooler hand-off lets it go on the pool thread before the spooler is called, and takes
// it there again only with try_lock (a pool thread never waits for it).
// The only nesting is journal, then running set (reconciliation's orphan check); nothing
// takes them the other way round.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <atomic>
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
#include "kelvra/core/engine/printer_watch.hpp"
#include "kelvra/core/engine/shared_printer_listing.hpp"
#include "kelvra/core/engine/spooler_events.hpp"
#include "kelvra/core/printing/print_backend.hpp"
#include "kelvra/core/printing/records.hpp"
#include "kelvra/core/realtime/event.hpp"
#include "kelvra/core/util/async/async_mutex.hpp"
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
};

// One per engine run; shared by the loop and every job task of the account, alive until the
// last of them ends.
struct Engine {
  explicit Engine(EngineParts parts)
      : temp_dir(std::move(parts.temp_dir)),
        device(std::move(parts.device)),
        config(parts.config),
        api(std::move(parts.api)),
        backend(std::move(parts.backend)),
        clock(std::move(parts.clock)),
        blocking(std::move(parts.blocking)),
        spooler_events(std::move(parts.spooler_events)),
        journal_(std::move(parts.journal), blocking),
        board_(std::move(parts.status)),
        printer_watch_(parts.printer_listing ? std::move(parts.printer_listing)
                                             : std::make_shared<SharedPrinterListing>(backend, blocking, clock),
                       config.printers_resend_after) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::filesystem::path temp_dir;
  const api::DeviceInfo device;  // the body of every heartbeat
  const EngineConfig config;
  const std::shared_ptr<api::AgentApi> api;
  const std::shared_ptr<printing::PrintBackend> backend;

  // A reconciliation is owed: a claim's answer may have been lost, an in-flight list could
  // not be read, or a job task ended with its journal entry unsettled. The loop's next
  // heartbeat tick reconciles; the reconciliation that reads the in-flight list clears it.
  std::atomic<bool> reconcile_owed{false};

  // A round of owed spooler cancels runs beside the loop (one at a time).
  std::atomic<bool> owed_cancels_running{false};

  util::Notify claim_notify;   // notify_one: makes the loop claim jobs
  util::Notify revoke_notify;  // notify_one: makes the loop stop and the account go
  util::Notify listing_notify;  // notify_one: a printer listing the loop asked for is back

  const std::shared_ptr<util::Clock> clock;
  const std::shared_ptr<util::BlockingPool> blocking;
  const std::shared_ptr<SpoolerEvents> spooler_events;  // may be null

  // The engine's life from its start to its stop: clears stale temporary files, reconciles
  // with the service, then acts on one source at a time (revocation, commands, the claim
  // signal, the heartbeat, poll and printers timers, a finished printer listing). True when it stopped because the
  // computer was removed from the account; the caller then removes the account.
  static boost::asio::awaitable<bool> run(std::shared_ptr<Engine> engine, util::Receiver<EngineCommand> commands);

  JournalStore& journal() { return journal_; }
  JobBoard& board() { return board_; }
  PrinterWatch& printer_watch() { return printer_watch_; }

 private:
  JournalStore journal_;
  JobBoard board_;
  PrinterWatch printer_watch_;
};

// The computer's printers, read on the blocking pool; empty when they cannot be listed.
boost::asio::awaitable<std::vector<printing::Printer>> list_local_printers(Engine& engine);

// The same in two halves, so that the listing runs beside another step: started on the pool at
// once, its printers taken later (empty when they could not be listed).
using PrinterListing = util::BlockingCall<printing::PrintResult<std::vector<printing::Printer>>>;
boost::asio::awaitable<PrinterListing> start_local_printers_listing(Engine& engine);
boost::asio::awaitable<std::vector<printing::Printer>> local_printers_of(PrinterListing listing);

// Runs on the blocking pool: the backend's printer listing.
printing::PrintResult<std::vector<printing::Printer>> list_printers_blocking(printing::PrintBackend& backend);

}  // namespace kelvra_core::engine
