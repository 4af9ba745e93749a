#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kelvra/core/printing/records.hpp"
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

// The second half of a printer sync, for printers already listed: the status takes them and the
// report goes out when due. True when a report was sent and accepted.
boost::asio::awaitable<bool> report_printers(Engine& engine, std::vector<printing::Printer> printers, bool force);

// What the loop does once a printer listing it asked for is back.
struct PrinterSyncRequest {
  bool force = false;           // report even an unchanged list
  bool claim_if_accepted = false;  // claim jobs when the report was sent and accepted
  bool claim_always = false;    // claim jobs whatever the report did
  bool resume_first = false;    // re-enable paused queues before listing
  util::Clock::time_point asked_at{};  // the listing must not have started before this
  void merge(const PrinterSyncRequest& o) {
    asked_at = std::max(asked_at, o.asked_at);
    force = force || o.force;
    claim_if_accepted = claim_if_accepted || o.claim_if_accepted;
    claim_always = claim_always || o.claim_always;
    resume_first = resume_first || o.resume_first;
  }
};

struct FinishedPrinterListing {
  std::vector<printing::Printer> printers;
  PrinterSyncRequest request;
};

// The printer listings of one engine, which run beside its loop so that a slow or frozen
// spooler never holds up a heartbeat, a claim or a cancel: one at a time, and at most one more
// waiting behind it (later requests merge into that one, which starts after all of them).
// Thread-safe; its lock is held for one call only.
class PrinterSyncs {
 public:
  // True: nothing runs, start a listing for `request` now. Otherwise it waits its turn.
  bool ask(const PrinterSyncRequest& request) {
    std::lock_guard lock(mutex_);
    if (!running_) return running_ = true;
    if (waiting_) {
      waiting_->merge(request);
    } else {
      waiting_ = request;
    }
    return false;
  }
  // The running listing is back; the request to list for next, if one waits (it runs at once).
  std::optional<PrinterSyncRequest> finished(FinishedPrinterListing listing) {
    std::lock_guard lock(mutex_);
    finished_.push_back(std::move(listing));
    std::optional<PrinterSyncRequest> next = std::exchange(waiting_, std::nullopt);
    running_ = next.has_value();
    return next;
  }
  // The oldest listing back and not yet acted on.
  std::optional<FinishedPrinterListing> take() {
    std::lock_guard lock(mutex_);
    if (finished_.empty()) return std::nullopt;
    FinishedPrinterListing listing = std::move(finished_.front());
    finished_.pop_front();
    return listing;
  }

 private:
  std::mutex mutex_;
  bool running_ = false;
  std::optional<PrinterSyncRequest> waiting_;
  std::deque<FinishedPrinterListing> finished_;
};

}  // namespace kelvra_core::engine
