#pragma once
// How a job's life ends: the status values and detail objects sent with "/jobs/{id}/status",
// the error codes, and the final report with its retries.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvra/core/api/api_error.hpp"
#include "kelvra/core/api/job_records.hpp"

namespace kelvra_core::engine {

struct JobTask;

namespace job_status {
inline constexpr std::string_view kSending = "sending";      // interim: asking consent to print
inline constexpr std::string_view kPrinting = "printing";    // interim: the spooler prints
inline constexpr std::string_view kCompleted = "completed";  // final
inline constexpr std::string_view kFailed = "failed";        // final
inline constexpr std::string_view kCancelled = "cancelled";  // final
inline constexpr std::string_view kUncertain = "uncertain";  // final: printed or not, unknown
}  // namespace job_status

namespace error_code {
inline constexpr std::string_view kCancelledByUser = "cancelled_by_user";
inline constexpr std::string_view kCancelledAfterStart = "cancelled_after_start";
inline constexpr std::string_view kCancelledOnComputer = "cancelled_on_computer";
inline constexpr std::string_view kAgentInterrupted = "agent_interrupted";
inline constexpr std::string_view kAgentStateLost = "agent_state_lost";
inline constexpr std::string_view kPrinterNotFound = "printer_not_found";
inline constexpr std::string_view kFileExpired = "file_expired";
inline constexpr std::string_view kFileInvalid = "file_invalid";
inline constexpr std::string_view kFileCorrupt = "file_corrupt";
inline constexpr std::string_view kSpoolerRejected = "spooler_rejected";
inline constexpr std::string_view kPrinterError = "printer_error";
inline constexpr std::string_view kOsJobLost = "os_job_lost";
// The service handed out a job whose record does not decode; the message says what is wrong.
inline constexpr std::string_view kJobInvalid = "job_invalid";
}  // namespace error_code

// The service shows these to the user as they stand.
inline constexpr std::string_view kPrinterNotFoundMessage = "Yazıcı bu bilgisayarda bulunamadı.";
inline constexpr std::string_view kFileInvalidMessage = "Dosya geçerli bir PDF değil.";

// Detail objects. nlohmann::json keeps object keys in byte order, which is the order the
// service and the journal expect ("error_code" < "error_message" < "os_job_id" < ...).
nlohmann::json empty_detail();
nlohmann::json error_detail(std::string_view code);
nlohmann::json error_detail(std::string_view code, std::string_view message);
nlohmann::json spooler_error_detail(std::string_view code, std::string_view os_job_id);
nlohmann::json spooler_error_detail(std::string_view code, std::string_view message, std::string_view os_job_id);
nlohmann::json completed_detail(std::string_view os_job_id);
nlohmann::json printing_detail(std::string_view os_job_id, std::optional<uint32_t> pages_printed,
                               std::optional<uint32_t> pages_total);

// Failures of a job's service call worth another attempt: no usable answer (none, or a 2xx
// whose body did not decode), 429, or 500 and above.
bool is_retryable(const api::ApiError& error);
// The code logged for a refusal: "revoked" or the HTTP error code.
std::string refusal_code(const api::ApiError& error);

// Journals Done (status, not reported) with the detail, then reports it. A failed journal
// write does not stop the report. `owed_cancel`: a spooler job whose cancel the spooler has
// not answered yet, kept in the same journal write.
boost::asio::awaitable<void> finish_job(JobTask task, api::ClaimedJob job, std::string status,
                                        nlohmann::json detail,
                                        std::optional<std::string> owed_cancel = std::nullopt);

// Sends a final status, up to five attempts with waits of 2, 4, 6, 8, 10 s after retryable
// failures; stops before a retry when the entry was marked reported meanwhile. Accepted or refused for good: the journal entry is marked reported. Given up:
// the entry stays unreported for the heartbeat to send again. A Revoked answer also wakes
// the engine's revoke_notify.
boost::asio::awaitable<void> report_final_status(JobTask task, std::string job_id, std::string claim_token,
                                                 std::string status, nlohmann::json detail);

}  // namespace kelvra_core::engine
