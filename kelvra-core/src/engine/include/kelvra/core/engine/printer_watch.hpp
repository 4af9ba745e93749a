#pragma once
// The engine's printers as it reports them: the listings that run beside its loop, so that a
// slow or frozen spooler never holds up a heartbeat, a claim or a cancel (one at a time, and at
// most one more waiting behind it: later requests merge into that one, which starts after all
// of them), where they list (the agent's shared listing, or the engine's own), and the last
// report the service accepted.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "kelvra/core/engine/shared_printer_listing.hpp"
#include "kelvra/core/printing/records.hpp"
#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::engine {

// The last printer report the service accepted, with the monotonic time its send returned.
struct AcceptedPrinterReport {
  nlohmann::json printers;  // the "printers" array of the report body
  util::Clock::time_point sent_at;
};

// Whether a printer report is due: forced, none accepted yet, different from the last
// accepted one (compared as JSON values), or more than `resend_after` since that one.
bool printer_report_due(const std::optional<AcceptedPrinterReport>& last, const nlohmann::json& report, bool force,
                        util::Clock::time_point now, util::Clock::duration resend_after);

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

class PrinterWatch {
 public:
  PrinterWatch(std::shared_ptr<SharedPrinterListing> listing, util::Clock::duration resend_after);
  PrinterWatch(const PrinterWatch&) = delete;
  PrinterWatch& operator=(const PrinterWatch&) = delete;

  // True: nothing runs, start a listing for `request` now. Otherwise it waits its turn.
  bool ask(const PrinterSyncRequest& request);
  // The printers of a listing that started at or after `asked_at`.
  boost::asio::awaitable<SharedPrinterListing::Listed> list(util::Clock::time_point asked_at);
  // The running listing is back; the request to list for next, if one waits (it runs at once).
  std::optional<PrinterSyncRequest> finished(FinishedPrinterListing listing);
  // The oldest listing back and not yet acted on.
  std::optional<FinishedPrinterListing> take();

  // Whether `report` is due now (printer_report_due with the engine's resend period).
  bool report_due(const nlohmann::json& report, bool force, util::Clock::time_point now) const;
  void report_accepted(nlohmann::json report, util::Clock::time_point sent_at);
  const std::optional<AcceptedPrinterReport>& last_report() const { return last_report_; }

 private:
  const std::shared_ptr<SharedPrinterListing> listing_;
  const util::Clock::duration resend_after_;
  bool running_ = false;
  std::optional<PrinterSyncRequest> waiting_;
  std::deque<FinishedPrinterListing> finished_;
  std::optional<AcceptedPrinterReport> last_report_;  // empty at the start
};

}  // namespace kelvra_core::engine
