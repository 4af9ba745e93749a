#pragma once
// The engine's printer report: the local printers into its status, and to the service when a
// report is due.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "kelvra/core/engine/printer_watch.hpp"
#include "kelvra/core/printing/records.hpp"

namespace kelvra_core::engine {

class Engine;

// Reads the local printers into the engine's status and reports them to the service when a
// report is due. True when a report was sent and accepted. Runs only in the engine loop's task.
boost::asio::awaitable<bool> sync_printers(Engine& engine, bool force);

// The second half of a printer sync, for printers already listed: the status takes them and the
// report goes out when due. True when a report was sent and accepted.
boost::asio::awaitable<bool> report_printers(Engine& engine, std::vector<printing::Printer> printers, bool force);

}  // namespace kelvra_core::engine
