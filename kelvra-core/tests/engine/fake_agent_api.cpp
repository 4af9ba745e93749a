/*
 * Implements the fake agent API's coroutines. Each operation packs its arguments into a JSON
 * object and passes it through begin, which records the call and then yields or sleeps in virtual
 * time. The operation then answers from the matching on_ handler, which receives the recorded
 * arguments. claim and job_download fall back to the claimable queue and the known_jobs map when
 * their handler is unset. download_file lets its handler write the destination, then summarizes
 * whatever file is there. Calls are appended under mutex_, so a test may read them while the
 * engine runs.
 */
#include "fake_agent_api.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

namespace kelvra_core::engine::testing {

boost::asio::awaitable<FakeAgentApi::R<api::HeartbeatReply>> FakeAgentApi::send_heartbeat(api::DeviceInfo device) {
  auto args = co_await begin("heartbeat", api::device_info_to_json(device));
  co_return on_heartbeat(args);
}
boost::asio::awaitable<api::ApiStatus> FakeAgentApi::go_offline(std::string reason) {
  nlohmann::json in;
  in["reason"] = reason;
  auto args = co_await begin("offline", std::move(in));
  co_return on_offline(args);
}
boost::asio::awaitable<api::ApiStatus> FakeAgentApi::send_printers(std::vector<printing::Printer> printers) {
  auto args = co_await begin("printers", api::printer_report_to_json(printers));
  co_return on_printers(args);
}
// With no on_claim set, jobs leave claimable front-first; once the queue is empty the answer is an
// empty optional, meaning no job rather than an error.
boost::asio::awaitable<FakeAgentApi::R<std::optional<api::ClaimedJob>>> FakeAgentApi::claim() {
  auto args = co_await begin("claim", nlohmann::json::object());
  if (on_claim) co_return on_claim(args);
  if (claimable.empty()) co_return std::optional<api::ClaimedJob>{};
  auto job = std::move(claimable.front());
  claimable.pop_front();
  co_return std::optional<api::ClaimedJob>(std::move(job));
}
boost::asio::awaitable<FakeAgentApi::R<api::ClaimedJob>> FakeAgentApi::job_download(std::string job_id, std::string claim_token) {
  nlohmann::json in;
  in["job_id"] = job_id;
  in["claim_token"] = claim_token;
  auto args = co_await begin("download", std::move(in));
  if (on_download) co_return on_download(args);
  // Without on_download, only ids put into known_jobs are found; any other id answers HTTP 404
  // with code "not_found".
  auto it = known_jobs.find(job_id);
  if (it == known_jobs.end()) co_return util::Err(http(404, "not_found"));
  co_return it->second;
}
boost::asio::awaitable<FakeAgentApi::R<api::JobAck>> FakeAgentApi::job_status(std::string job_id, std::string claim_token, std::string status,
                                                  nlohmann::json detail) {
  nlohmann::json in;
  in["job_id"] = job_id;
  in["claim_token"] = claim_token;
  in["status"] = status;
  in["detail"] = std::move(detail);
  auto args = co_await begin("status", std::move(in));
  co_return on_status(args);
}
boost::asio::awaitable<api::ApiStatus> FakeAgentApi::job_release(std::string job_id, std::string claim_token,
                                                   std::string reason) {
  nlohmann::json in;
  in["job_id"] = job_id;
  in["claim_token"] = claim_token;
  in["reason"] = reason;
  auto args = co_await begin("release", std::move(in));
  co_return on_release(args);
}
boost::asio::awaitable<FakeAgentApi::R<std::vector<api::InflightJob>>> FakeAgentApi::jobs_inflight() {
  auto args = co_await begin("inflight", nlohmann::json::object());
  co_return on_inflight(args);
}
boost::asio::awaitable<FakeAgentApi::R<api::DownloadedFile>> FakeAgentApi::download_file(
    std::string url, std::filesystem::path destination, std::shared_ptr<util::BlockingPool> blocking) {
  // The pool is kept before the call is even recorded, so a test can check which pool the last
  // download was handed, whatever the handler answers.
  download_pool = std::move(blocking);
  nlohmann::json in;
  in["url"] = url;
  in["destination"] = destination.string();
  auto args = co_await begin("download_file", std::move(in));
  auto answer = on_download_file(args);
  // A handler failure is passed through as is and the destination is not summarized, though the
  // handler may already have written part of it.
  if (!answer) co_return util::Err(std::move(answer).error());
  auto file = api::summarize_file(destination);
  // If summarizing fails, for example because no file was written, the call still succeeds with a
  // default DownloadedFile instead of an error.
  co_return file ? std::move(file).value() : api::DownloadedFile{};
}
boost::asio::awaitable<void> FakeAgentApi::send_log(std::string level, std::string code, std::string message,
                                      std::optional<std::string> job_id) {
  nlohmann::json in;
  in["level"] = level;
  in["code"] = code;
  in["message"] = message;
  // An absent job id is recorded as JSON null, so args["job_id"] is present in every recorded log
  // call.
  in["job_id"] = job_id ? nlohmann::json(*job_id) : nlohmann::json(nullptr);
  // send_log has no handler: the recorded arguments begin returns are discarded.
  co_await begin("log", std::move(in));
}

// Every operation passes through here before answering, so the call order in calls_ is the order
// the operations started.
boost::asio::awaitable<nlohmann::json> FakeAgentApi::begin(std::string op, nlohmann::json args) {
  util::Clock::duration delay{};
  {
    std::lock_guard lock(mutex_);
    // The time stamp is taken before any delay, so ApiCall::at is when the call started, not when
    // it answered.
    calls_.push_back(ApiCall{op, args, clock_->now()});
    // The delay is only looked up under the lock; the sleep happens outside it, so other calls can
    // record themselves meanwhile.
    if (auto it = delays.find(op); it != delays.end()) delay = it->second;
  }
  if (delay.count() > 0) {
    co_await clock_->sleep_for(delay);
  } else {
    // Even with no delay the coroutine re-posts itself to its own executor, so the caller resumes
    // only after other ready work has run, as it would after a real request.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  co_return args;
}

}  // namespace kelvra_core::engine::testing
