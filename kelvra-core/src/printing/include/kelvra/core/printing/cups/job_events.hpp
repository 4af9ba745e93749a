#pragma once
// The spooler's job events over IPP: a printer subscription for every queue ("ipp://localhost/")
// with the "ippget" pull method, read with Get-Notifications over a kept connection.
//
// CUPS (2.4) answers Get-Notifications at once even when asked to wait ("notify-wait"), and
// tells the client when to ask again ("notify-get-interval", 10 to 60 s); the reader decides
// how often it asks. Each read is one small local request, so a pool thread is never held.
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "kelvra/core/printing/job_events.hpp"

namespace kelvra_core::printing::cups {

// The job events asked for: every state change, the end, and each page the back end reports.
inline constexpr std::string_view kJobEventNames[] = {"job-state-changed", "job-completed", "job-progress"};

// How long the spooler keeps a subscription. Short, because the spooler allows only so many
// (100 by default) and an agent that quits or crashes leaves its own behind; reading does not
// renew it, so a reader makes a new one when the spooler has let it go.
inline constexpr std::int32_t kJobEventLeaseSeconds = 300;

// Create-Printer-Subscriptions for the job events of every queue, owned by `user`.
std::string create_job_subscription_request(std::string_view user, std::int32_t lease_seconds);
// Get-Notifications for the subscription's events numbered `from` and later.
std::string get_notifications_request(std::string_view user, std::int32_t subscription, std::int32_t from);

// The subscription id from the answer to create_job_subscription_request.
PrintResult<std::int32_t> subscription_id_from_reply(const ipp::IppResponse& reply);
// The events from the answer to get_notifications_request; "not found" is a lost subscription.
PrintResult<JobEventBatch> job_events_from_reply(const ipp::IppResponse& reply);

class CupsJobEvents final : public JobEventFeed {
 public:
  // The machine's spooler, through its local socket when that answers.
  CupsJobEvents();
  explicit CupsJobEvents(ipp::IppEndpoint endpoint);

  PrintResult<std::int32_t> subscribe() override;
  PrintResult<JobEventBatch> events_since(std::int32_t subscription, std::int32_t from) override;

 private:
  ipp::IppEndpoint endpoint_;
  ipp::IppClient reads_;  // Get-Notifications only: requests that change nothing, safe to resend
  std::string user_;      // the subscription's owner: reading it needs the same name
};

}  // namespace kelvra_core::printing::cups
