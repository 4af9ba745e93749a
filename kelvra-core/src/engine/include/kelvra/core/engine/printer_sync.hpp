#pragma once
// Printer syncs that never hold up the engine loop: the listing (and, for a refresh, the resume
// of paused queues) runs beside it; the finished listing wakes the loop, which then updates the
// status, reports and claims as the request says.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "kelvra/core/engine/printer_watch.hpp"

namespace kelvra_core::engine {

class Engine;

// Starts a listing for `request` beside the caller, or lets it wait behind the running one.
// Returns at once.
boost::asio::awaitable<void> ask_for_printer_sync(std::shared_ptr<Engine> engine, PrinterSyncRequest request);

// The loop's part: acts on every listing that is back, oldest first.
boost::asio::awaitable<void> act_on_finished_listings(std::shared_ptr<Engine> engine);

}  // namespace kelvra_core::engine
