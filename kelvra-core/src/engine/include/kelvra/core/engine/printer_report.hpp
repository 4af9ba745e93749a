#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::engine {

struct Engine;
struct AcceptedPrinterReport;

// Whether a printer report is due: forced, none accepted yet, different from the last
// accepted one (compared as JSON values), or more than `resend_after` since that one.
bool printer_report_due(const std::optional<AcceptedPrinterReport>& last, const nlohmann::json& report, bool force,
                        util::Clock::time_point now, util::Clock::duration resend_after);

// Reads the local printers into the engine's status and reports them to the service when a
// report is due. True when a report was sent and accepted. Runs only in the engine loop's task.
boost::asio::awaitable<bool> sync_printers(Engine& engine, bool force);

}  // namespace kelvra_core::engine
