/*
 * Builds, sends and decodes the IPP messages of a pull-based job-event feed for every queue of the
 * local spooler. subscribe posts a subscription request on a new connection to endpoint_ and
 * returns the id that subscription_id_from_reply finds. events_since posts Get-Notifications on
 * the kept reads_ client and turns the reply into a JobEventBatch. Both requests carry user_, so
 * the reads name the same owner that created the subscription. A caller subscribes first, then
 * reads from a sequence number, and subscribes again when a batch reports subscription_lost.
 */
#include "kelvra/core/printing/cups/job_events.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kelvra_core::printing::cups {

namespace {

constexpr std::uint16_t kCreatePrinterSubscriptions = 0x0016;
constexpr std::uint16_t kGetNotifications = 0x001C;
constexpr std::uint16_t kStatusNotFound = 0x0406;
// Only this job-state value marks an event as printing.
constexpr std::int32_t kJobStateProcessing = 5;
// Every queue of the spooler, the scheduler itself.
constexpr std::string_view kServerUri = "ipp://localhost/";

// Encodes the value as four bytes, most significant first; negatives pass through their
// two's-complement form, so 300 becomes 00 00 01 2C and -1 becomes FF FF FF FF.
void put_integer(std::string& body, std::string_view name, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  const std::string bytes{static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF),
                          static_cast<char>((u >> 8) & 0xFF), static_cast<char>(u & 0xFF)};
  ipp::ipp_put_attribute(body, ipp::kTagInteger, name, {bytes});
}

// Looks up the effective uid with the reentrant getpwuid_r into a 16 KiB buffer; any failure,
// including no entry, yields "anonymous".
std::string login_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return "anonymous";
}

}  // namespace

std::string create_job_subscription_request(std::string_view user, std::int32_t lease_seconds) {
  std::string body = ipp::ipp_request_header(kCreatePrinterSubscriptions, 1);
  ipp::ipp_put_attribute(body, ipp::kTagUri, "printer-uri", {kServerUri});
  ipp::ipp_put_attribute(body, ipp::kTagName, "requesting-user-name", {user});
  // Opens the subscription group, so the notify-* attributes after it belong to the subscription,
  // not to the operation.
  body.push_back(static_cast<char>(ipp::kTagSubscription));
  ipp::ipp_put_attribute(body, ipp::kTagKeyword, "notify-events",
                         std::vector<std::string_view>(std::begin(kJobEventNames), std::end(kJobEventNames)));
  ipp::ipp_put_attribute(body, ipp::kTagKeyword, "notify-pull-method", {"ippget"});
  put_integer(body, "notify-lease-duration", lease_seconds);
  body.push_back(static_cast<char>(ipp::kTagEnd));
  return body;
}

std::string get_notifications_request(std::string_view user, std::int32_t subscription, std::int32_t from) {
  std::string body = ipp::ipp_request_header(kGetNotifications, 2);
  ipp::ipp_put_attribute(body, ipp::kTagUri, "printer-uri", {kServerUri});
  ipp::ipp_put_attribute(body, ipp::kTagName, "requesting-user-name", {user});
  put_integer(body, "notify-subscription-ids", subscription);
  put_integer(body, "notify-sequence-numbers", from);
  body.push_back(static_cast<char>(ipp::kTagEnd));
  return body;
}

PrintResult<std::int32_t> subscription_id_from_reply(const ipp::IppResponse& reply) {
  // Any status of 0x0100 or above counts as refused.
  if (reply.status >= 0x0100) return util::Err(PrintError("subscription refused: status " + std::to_string(reply.status)));
  // The first group that carries a subscription id wins.
  for (const auto& group : reply.subscription_groups) {
    const auto ids = ipp::ipp_int_values(group, "notify-subscription-id");
    if (!ids.empty()) return ids.front();
  }
  return util::Err(PrintError("subscription refused: no id"));
}

PrintResult<JobEventBatch> job_events_from_reply(const ipp::IppResponse& reply) {
  JobEventBatch batch;
  // Not found means the spooler dropped the subscription: an empty batch flagged lost, not an
  // error, so the reader subscribes again.
  if (reply.status == kStatusNotFound) {
    batch.subscription_lost = true;
    return batch;
  }
  if (reply.status >= 0x0100) return util::Err(PrintError("notifications refused: status " + std::to_string(reply.status)));
  for (const auto& group : reply.event_groups) {
    const auto sequence = ipp::ipp_int_values(group, "notify-sequence-number");
    // A group without a sequence number cannot be placed in order, so it is skipped; a missing job
    // id leaves the default.
    if (sequence.empty()) continue;
    JobEvent event;
    event.sequence = sequence.front();
    const auto job = ipp::ipp_int_values(group, "notify-job-id");
    if (!job.empty()) event.job_id = job.front();
    const auto state = ipp::ipp_int_values(group, "job-state");
    event.printing = !state.empty() && state.front() == kJobStateProcessing;
    batch.events.push_back(event);
  }
  return batch;
}

CupsJobEvents::CupsJobEvents() : CupsJobEvents(ipp::machine_spooler_endpoint()) {}

CupsJobEvents::CupsJobEvents(ipp::IppEndpoint endpoint)
    : endpoint_(endpoint), reads_(std::move(endpoint)), user_(login_name()) {}

PrintResult<std::int32_t> CupsJobEvents::subscribe() {
  // On a connection of its own: a kept one may resend a request, and this one creates.
  auto reply = ipp::ipp_post("/", create_job_subscription_request(user_, kJobEventLeaseSeconds), endpoint_);
  if (!reply) return util::Err(std::move(reply).error());
  return subscription_id_from_reply(*reply);
}

PrintResult<JobEventBatch> CupsJobEvents::events_since(std::int32_t subscription, std::int32_t from) {
  auto reply = reads_.post("/", get_notifications_request(user_, subscription, from));
  if (!reply) return util::Err(std::move(reply).error());
  return job_events_from_reply(*reply);
}

}  // namespace kelvra_core::printing::cups
