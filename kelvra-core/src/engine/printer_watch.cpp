/*
 * Lets at most one printer listing run at a time. Later asks fold into one waiting request, which
 * finished hands back so the same listing loop carries on. Finished listings queue up until take
 * collects them, and the last accepted report decides whether the next one is due.
 */
#include "kelvra/core/engine/printer_watch.hpp"

#include <utility>

namespace kelvra_core::engine {

bool printer_report_due(const std::optional<AcceptedPrinterReport>& last, const nlohmann::json& report, bool force,
                        util::Clock::time_point now, util::Clock::duration resend_after) {
  if (force || !last) return true;
  if (last->printers != report) return true;
  // With resend_after 60 s, a report sent at t is not due at t+60 s but is due at t+61 s.
  return now - last->sent_at > resend_after;  // exactly the resend period is not enough
}

PrinterWatch::PrinterWatch(std::shared_ptr<SharedPrinterListing> listing, util::Clock::duration resend_after)
    : listing_(std::move(listing)), resend_after_(resend_after) {}

bool PrinterWatch::ask(const PrinterSyncRequest& request) {
  // The first ask marks a listing as running and returns true; the caller must then start it.
  if (!running_) return running_ = true;
  if (waiting_) {
    // While a listing runs, further asks merge into the single waiting request and return false.
    waiting_->merge(request);
  } else {
    waiting_ = request;
  }
  return false;
}

boost::asio::awaitable<SharedPrinterListing::Listed> PrinterWatch::list(util::Clock::time_point asked_at) {
  co_return co_await listing_->list(asked_at);
}

std::optional<PrinterSyncRequest> PrinterWatch::finished(FinishedPrinterListing listing) {
  finished_.push_back(std::move(listing));
  std::optional<PrinterSyncRequest> next = std::exchange(waiting_, std::nullopt);
  // running_ stays true only when a waiting request is handed back for the caller's loop to list
  // next.
  running_ = next.has_value();
  return next;
}

std::optional<FinishedPrinterListing> PrinterWatch::take() {
  if (finished_.empty()) return std::nullopt;
  FinishedPrinterListing listing = std::move(finished_.front());
  finished_.pop_front();
  return listing;
}

bool PrinterWatch::report_due(const nlohmann::json& report, bool force, util::Clock::time_point now) const {
  return printer_report_due(last_report_, report, force, now, resend_after_);
}

void PrinterWatch::report_accepted(nlohmann::json report, util::Clock::time_point sent_at) {
  last_report_ = AcceptedPrinterReport{std::move(report), sent_at};
}

}  // namespace kelvra_core::engine
