#pragma once
// The engine loop (Engine::run, declared with Engine) and what it runs on the blocking pool.
#include <cstddef>

#include "kelvra/core/printing/print_backend.hpp"
#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::engine {

// Runs on the blocking pool: re-enables stopped or paused queues.
printing::PrintResult<util::Unit> resume_paused_printers_blocking(printing::PrintBackend& backend);

// The first printers tick of an engine started at `start`: at least a period later, on the
// clock's common schedule of that period, so that every engine of the agent ticks at the same
// moments and their printer syncs share one spooler listing.
util::Clock::time_point common_printers_tick(util::Clock::time_point start, util::Clock::duration period);

// The loop's sources, in the order in which a turn checks them (from a random start).
enum class LoopSource : std::size_t {
  Revoke = 0,
  Command = 1,
  Claim = 2,
  Heartbeat = 3,
  Poll = 4,
  Printers = 5,
  Listing = 6,  // a printer listing the loop asked for is back
};
inline constexpr std::size_t kLoopSourceCount = 7;

// Where a turn starts checking: uniform over the sources, from a fast per-thread
// generator.
std::size_t random_first_source();

}  // namespace kelvra_core::engine
