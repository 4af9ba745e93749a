/*
 * Builds the Engine from its parts and gives its job tasks helpers for waiting and for listing
 * printers. The pauses race a clock or cancel wait against the loop's stop signal and report
 * whether the engine is still running. Printer listing runs on the blocking executor in two steps:
 * first start it, then await its result, which becomes an empty list on any failure.
 */
#include "kelvra/core/engine/engine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kelvra_core::engine {

// When handovers is not given, the blocking executor is used in its place, and without a
// printer_listing a new SharedPrinterListing is made. journal_ and printer_watch_ read
// tools_.blocking and tools_.clock, so they depend on tools_ being built before them.
Engine::Engine(EngineParts parts)
    : tools_{std::move(parts.temp_dir), std::move(parts.device), parts.config,
             std::move(parts.api),      std::move(parts.backend), std::move(parts.clock),
             parts.blocking,
             parts.handovers ? std::move(parts.handovers) : parts.blocking,
             std::move(parts.spooler_events)},
      journal_(std::move(parts.journal), tools_.blocking),
      board_(std::move(parts.status)),
      printer_watch_(parts.printer_listing
                         ? std::move(parts.printer_listing)
                         : std::make_shared<SharedPrinterListing>(tools_.backend, tools_.blocking, tools_.clock),
                     tools_.config.printers_resend_after) {}

boost::asio::awaitable<bool> pause_unless_stopped(JobTask task, util::Clock::duration period) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (task.loop.stopped()) co_return false;
  // Whichever side finishes first ends the wait; the stopped flag is then checked again so a stop
  // during the sleep returns false.
  co_await (task.tools.clock->sleep_for(period, util::cancel_quietly) || task.loop.wait_stopped());
  co_return !task.loop.stopped();
}

boost::asio::awaitable<bool> pause_for_cancel_unless_stopped(JobTask task, util::Clock::duration period) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (task.loop.stopped()) co_return false;
  // Same as pause_unless_stopped, except the wait can also end early through the board's cancel
  // wait on that clock.
  co_await (task.board.wait_for_cancel(*task.tools.clock, period) || task.loop.wait_stopped());
  co_return !task.loop.stopped();
}

printing::PrintResult<std::vector<printing::Printer>> list_printers_blocking(printing::PrintBackend& backend) {
  return backend.list_printers();
}

boost::asio::awaitable<PrinterListing> start_local_printers_listing(const EngineTools& tools) {
  // (The job is a named local: GCC 12 mishandles lambda temporaries inside co_await.)
  auto job = [backend = tools.backend] { return list_printers_blocking(*backend); };
  // The caller gets a PrinterListing handle right away and can await its result later through
  // local_printers_of.
  co_return co_await tools.blocking->start(std::move(job));
}

boost::asio::awaitable<std::vector<printing::Printer>> local_printers_of(PrinterListing listing) {
  // The backend logs its own fallbacks; a failure here is just an empty list.
  try {
    // A listing that returns an error and one that throws both fall through to the empty vector
    // below.
    auto listed = co_await listing.result();
    if (listed.ok()) co_return std::move(listed).value();
  } catch (...) {
    // The listing task itself failed: treated like a failed listing.
  }
  co_return std::vector<printing::Printer>{};
}

boost::asio::awaitable<std::vector<printing::Printer>> list_local_printers(const EngineTools& tools) {
  PrinterListing listing = co_await start_local_printers_listing(tools);
  co_return co_await local_printers_of(std::move(listing));
}

}  // namespace kelvra_core::engine
