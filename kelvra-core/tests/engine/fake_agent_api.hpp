#pragma once
// An in-process AgentApi for engine tests. Every call is recorded (operation name, its
// arguments as JSON, the virtual time it started), then answered by a handler the test may
// replace. Like a real request, each call yields to the executor before it answers, and may
// be given a delay in virtual time.
//
//   FakeAgentApi api(clock);
//   api.claimable.push_back(job);                       // claim() hands these out in order
//   api.on_heartbeat = [](auto&) { return HeartbeatReply{2, {"j1"}}; };
//   api.count("heartbeat"), api.calls("status")[0].args["status"]
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvra/core/api/agent_api.hpp"
#include "kelvra/core/api/printer_report.hpp"
#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::engine::testing {

struct ApiCall {
  std::string op;  // "heartbeat", "offline", "printers", "claim", "download", "status",
                   // "release", "inflight", "download_file", "log"
  nlohmann::json args;
  util::Clock::time_point at;
};

class FakeAgentApi : public api::AgentApi {
 public:
  template <class T>
  using R = api::ApiResult<T>;

  explicit FakeAgentApi(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

  // --- answers; each handler gets the recorded arguments ---
  std::function<R<api::HeartbeatReply>(const nlohmann::json&)> on_heartbeat =
      [](const nlohmann::json&) { return R<api::HeartbeatReply>(api::HeartbeatReply{}); };
  std::function<api::ApiStatus(const nlohmann::json&)> on_offline = ok;
  std::function<api::ApiStatus(const nlohmann::json&)> on_printers = ok;
  // By default hands out `claimable` in order, then no job.
  std::function<R<std::optional<api::ClaimedJob>>(const nlohmann::json&)> on_claim;
  // By default: the job of that id from `known_jobs` with a fresh address, else HTTP 404.
  std::function<R<api::ClaimedJob>(const nlohmann::json&)> on_download;
  std::function<R<api::JobAck>(const nlohmann::json&)> on_status = [](const nlohmann::json& a) {
    return R<api::JobAck>(api::JobAck{a["status"].get<std::string>(), false});
  };
  std::function<api::ApiStatus(const nlohmann::json&)> on_release = ok;
  std::function<R<std::vector<api::InflightJob>>(const nlohmann::json&)> on_inflight =
      [](const nlohmann::json&) { return R<std::vector<api::InflightJob>>(std::vector<api::InflightJob>{}); };
  // By default writes a small PDF to the destination. On success the call answers with what is
  // in the file then, as the real download would have worked it out (no file: an empty one).
  std::function<api::ApiStatus(const nlohmann::json&)> on_download_file = [](const nlohmann::json& a) {
    std::ofstream out(a["destination"].get<std::string>(), std::ios::binary);
    out << "%PDF-1.4\n%fake\n";
    return api::ApiStatus(util::Unit{});
  };
  // The pool the last download was given for its flush.
  std::shared_ptr<util::BlockingPool> download_pool;

  std::deque<api::ClaimedJob> claimable;
  std::map<std::string, api::ClaimedJob> known_jobs;

  // Virtual time each call of an operation takes before it answers.
  std::map<std::string, util::Clock::duration> delays;

  static api::ApiStatus ok(const nlohmann::json&) { return util::Unit{}; }
  static api::ApiError http(std::uint16_t status, std::string code = "error") {
    return api::ApiError::Http{status, std::move(code), nullptr};
  }
  static api::ApiError network(std::string text = "connection refused") { return api::ApiError::Network{std::move(text)}; }
  static api::ApiError revoked() { return api::ApiError::Revoked{}; }

  // --- what happened ---
  std::vector<ApiCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<ApiCall> calls(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<ApiCall> out;
    for (const auto& c : calls_)
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::size_t count(const std::string& op) const { return calls(op).size(); }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.op);
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // --- AgentApi (fake_agent_api.cpp: the coroutines are compiled once, not in every test) ---
  boost::asio::awaitable<R<api::HeartbeatReply>> send_heartbeat(api::DeviceInfo device) override;
  boost::asio::awaitable<api::ApiStatus> go_offline(std::string reason) override;
  boost::asio::awaitable<api::ApiStatus> send_printers(std::vector<printing::Printer> printers) override;
  boost::asio::awaitable<R<std::optional<api::ClaimedJob>>> claim() override;
  boost::asio::awaitable<R<api::ClaimedJob>> job_download(std::string job_id, std::string claim_token) override;
  boost::asio::awaitable<R<api::JobAck>> job_status(std::string job_id, std::string claim_token, std::string status,
                                                    nlohmann::json detail) override;
  boost::asio::awaitable<api::ApiStatus> job_release(std::string job_id, std::string claim_token,
                                                     std::string reason) override;
  boost::asio::awaitable<R<std::vector<api::InflightJob>>> jobs_inflight() override;
  boost::asio::awaitable<R<api::DownloadedFile>> download_file(std::string url, std::filesystem::path destination,
                                                              std::shared_ptr<util::BlockingPool> blocking) override;
  boost::asio::awaitable<void> send_log(std::string level, std::string code, std::string message,
                                        std::optional<std::string> job_id) override;

 private:
  boost::asio::awaitable<nlohmann::json> begin(std::string op, nlohmann::json args);

  std::shared_ptr<util::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<ApiCall> calls_;
};

}  // namespace kelvra_core::engine::testing
