#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::engine {

struct Engine;

// The last printer report the service accepted, with the monotonic time its send returned.
struct AcceptedPrinterReport {
  nlohmann::json printers;  // the "printers" array of the report body
  util::Clock::time_point sent_at;
};

// Whether a printer report is due: forced, none accepted yet, different from the last
// accepted one (compared as JSON values), or more than `resend_after` since that one.
bool printer_report_due(const std::optional<AcceptedPrinterReport>& last, const nlohmann::json& report, bool force,
                        util::Clock::time_point now, util::Clock::duration resend_after);

// The last accepted printer report of an engine; empty at the start. Its lock is held for one
// call only and nothing else is taken under it.
class PrinterReportCache {
 public:
  bool due(const nlohmann::json& report, bool force, util::Clock::time_point now,
           util::Clock::duration resend_after) const {
    std::lock_guard lock(mutex_);
    return printer_report_due(last_, report, force, now, resend_after);
  }

  void accepted(nlohmann::json report, util::Clock::time_point sent_at) {
    std::lock_guard lock(mutex_);
    last_ = AcceptedPrinterReport{std::move(report), sent_at};
  }

  std::optional<AcceptedPrinterReport> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<AcceptedPrinterReport> last_;
};

// Reads the local printers into the engine's status and reports them to the service when a
// report is due. True when a report was sent and accepted. Runs only in the engine loop's task.
boost::asio::awaitable<bool> sync_printers(Engine& engine, bool force);

}  // namespace kelvra_core::engine
