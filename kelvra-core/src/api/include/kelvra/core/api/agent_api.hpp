#pragma once
// The interface through which an account's engine reaches the service. `ApiClient` is the
// product's implementation; tests put an in-process fake behind it.
//
// Every operation is a lazily started coroutine: the call builds nothing until it is awaited,
// so the arguments are taken by value and stay valid however the operation is spawned.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/core/api/api_error.hpp"
#include "kelvra/core/api/device_info.hpp"
#include "kelvra/core/api/downloaded_file.hpp"
#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/printing/records.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::api {

class AgentApi {
 public:
  virtual ~AgentApi() = default;

  // POST "/heartbeat" with the device description.
  virtual boost::asio::awaitable<ApiResult<HeartbeatReply>> send_heartbeat(DeviceInfo device) = 0;
  // POST "/offline" {"reason"}: "sleep" or "shutdown".
  virtual boost::asio::awaitable<ApiStatus> go_offline(std::string reason) = 0;
  // POST "/printers" with the printer report.
  virtual boost::asio::awaitable<ApiStatus> send_printers(std::vector<printing::Printer> printers) = 0;
  // POST "/jobs/claim" {}: the next job, or none.
  virtual boost::asio::awaitable<ApiResult<std::optional<ClaimedJob>>> claim() = 0;
  // POST "/jobs/{id}/download" {"claim_token"}: the job again, with a fresh download address.
  virtual boost::asio::awaitable<ApiResult<ClaimedJob>> job_download(std::string job_id, std::string claim_token) = 0;
  // POST "/jobs/{id}/status" {"claim_token", "detail", "status"}.
  virtual boost::asio::awaitable<ApiResult<JobAck>> job_status(std::string job_id, std::string claim_token,
                                                               std::string status, nlohmann::json detail) = 0;
  // POST "/jobs/{id}/release" {"claim_token", "reason"}.
  virtual boost::asio::awaitable<ApiStatus> job_release(std::string job_id, std::string claim_token,
                                                        std::string reason) = 0;
  // GET "/jobs/inflight": the jobs the service still counts as open for this computer.
  virtual boost::asio::awaitable<ApiResult<std::vector<InflightJob>>> jobs_inflight() = 0;
  // GET of the download address into `destination` (at most 4 GiB, 30 minutes); the file's
  // size, first bytes and digest, as written and flushed. The flush to the disk, which may take
  // seconds, runs on `blocking` (never null); the call completes once it is done.
  virtual boost::asio::awaitable<ApiResult<DownloadedFile>> download_file(
      std::string url, std::filesystem::path destination, std::shared_ptr<util::BlockingPool> blocking) = 0;
  // POST "/log" {"code", "job_id", "level", "message"}; its outcome is dropped.
  virtual boost::asio::awaitable<void> send_log(std::string level, std::string code, std::string message,
                                                std::optional<std::string> job_id) = 0;
};

}  // namespace kelvra_core::api
