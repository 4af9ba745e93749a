#pragma once
// The agent's client of the service's agent API: one request path for every endpoint, the
// pairing and session calls, and the document download.
//
//   auto base = ApiClient::create(config);                 // new HTTP client, no token
//   auto client = base.with_token(device_token);           // shares base's HTTP client
//   auto reply = co_await client.send_heartbeat(device);   // ApiResult<HeartbeatReply>
//
// Copies made with `with_token` share one HTTP client: one connection cache. The HTTP client
// lives as long as the last copy (or the last running call).
// Every operation copies what it needs when it is called, so it may outlive the client
// object it was started from.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvra/core/api/agent_api.hpp"
#include "kelvra/core/api/api_error.hpp"
#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/decode_warnings.hpp"
#include "kelvra/core/api/device_info.hpp"
#include "kelvra/core/api/http_client.hpp"
#include "kelvra/core/api/pairing_api.hpp"
#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/api/pairing_records.hpp"
#include "kelvra/core/api/printer_report.hpp"
#include "kelvra/core/api/request_path.hpp"
#include "kelvra/core/util/json_decode.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::api {

inline constexpr std::uint64_t kMaxDownloadBytes = 4294967296;  // 4 GiB, accepted exactly
inline constexpr std::chrono::seconds kDownloadTimeLimit{1800};

class ApiClient final : public AgentApi, public PairingApi, public SessionApi {
 public:
  // A new HTTP client (60 s per request, 15 s to connect, the agent's user-agent, the built-in
  // roots). Ends the program with "http client" if the HTTP client cannot be built.
  static ApiClient create(const BackendConfig& config, std::optional<std::string> device_token = std::nullopt);

  // Test seam, not reachable from any setting: the HTTP client options (e.g. an extra trusted
  // root for an in-process TLS server).
  static ApiClient create_with_options(const BackendConfig& config, std::optional<std::string> device_token,
                                       HttpClientOptions options);

  // A copy sharing this client's HTTP client, with `device_token` replaced.
  ApiClient with_token(std::optional<std::string> device_token) const;

  const std::string& base_url() const { return state_->base_url; }
  const std::string& anon_key() const { return state_->anon_key; }
  const std::optional<std::string>& device_token() const { return state_->device_token; }
  // The shared HTTP client (tests compare it across copies).
  const std::shared_ptr<HttpClient>& http() const { return state_->http; }

  // The request path: `path` is appended to the base address as it stands; `bearer` replaces
  // the device token for this call only; `body` is sent as compact JSON. The reply is decoded
  // into T (a JSON value, or any record with a decoder); a reply that does not decode is logged
  // (see DecodeWarnings) under the method and path.
  template <class T>
  boost::asio::awaitable<ApiResult<T>> request(Method method, std::string path, std::optional<std::string> bearer,
                                               std::optional<nlohmann::json> body) const {
    std::string call = call_name(method, path);
    return request_impl<T>(state_, std::move(call), method, std::move(path), std::move(bearer), std::move(body));
  }
  boost::asio::awaitable<ApiResult<nlohmann::json>> request_value(Method method, std::string path,
                                                                  std::optional<std::string> bearer,
                                                                  std::optional<nlohmann::json> body) const;
  boost::asio::awaitable<ApiResult<PairingResult>> request_pairing_result(Method method, std::string path,
                                                                          std::optional<std::string> bearer,
                                                                          std::optional<nlohmann::json> body) const;

  // Pairing, session and unpair calls.
  boost::asio::awaitable<ApiResult<PairingSession>> open_pairing_session() const override;
  boost::asio::awaitable<ApiResult<PairingResult>> submit_pairing_code(PairingSession session, std::string code,
                                                                       std::optional<std::string> name,
                                                                       DeviceInfo device) const override;
  boost::asio::awaitable<ApiResult<PairingStart>> start_pairing(DeviceInfo device) const override;
  boost::asio::awaitable<ApiResult<PairingPoll>> collect_pairing(std::string poll_secret) const override;
  // Presents the signed-in user's access token for this one call.
  boost::asio::awaitable<ApiResult<PairingResult>> pair_direct(std::string access_token,
                                                               std::optional<std::string> name,
                                                               DeviceInfo device) const override;
  boost::asio::awaitable<ApiResult<SessionInfo>> fetch_session() const override;
  boost::asio::awaitable<ApiResult<nlohmann::json>> unpair_computer() const override;

  // The engine's operations.
  boost::asio::awaitable<ApiResult<HeartbeatReply>> send_heartbeat(DeviceInfo device) override;
  boost::asio::awaitable<ApiStatus> go_offline(std::string reason) override;
  boost::asio::awaitable<ApiStatus> send_printers(std::vector<printing::Printer> printers) override;
  boost::asio::awaitable<ApiResult<std::optional<ClaimedJob>>> claim() override;
  boost::asio::awaitable<ApiResult<ClaimedJob>> job_download(std::string job_id, std::string claim_token) override;
  boost::asio::awaitable<ApiResult<JobAck>> job_status(std::string job_id, std::string claim_token,
                                                       std::string status, nlohmann::json detail) override;
  boost::asio::awaitable<ApiStatus> job_release(std::string job_id, std::string claim_token,
                                                std::string reason) override;
  boost::asio::awaitable<ApiResult<std::vector<InflightJob>>> jobs_inflight() override;
  boost::asio::awaitable<ApiResult<DownloadedFile>> download_file(
      std::string url, std::filesystem::path destination, std::shared_ptr<util::BlockingPool> blocking) override;
  boost::asio::awaitable<void> send_log(std::string level, std::string code, std::string message,
                                        std::optional<std::string> job_id) override;

  // The download with its size limit as a parameter (the product uses kMaxDownloadBytes).
  boost::asio::awaitable<ApiResult<DownloadedFile>> download_file_limited(
      std::string url, std::filesystem::path destination, std::uint64_t max_bytes,
      std::shared_ptr<util::BlockingPool> blocking) const;

 private:
  struct State {
    std::shared_ptr<HttpClient> http;
    std::string base_url;
    std::string anon_key;
    std::optional<std::string> device_token;
    std::shared_ptr<DecodeWarnings> decode_warnings;  // shared like `http`
  };

  static boost::asio::awaitable<ApiResult<std::optional<ClaimedJob>>> claim_with(std::shared_ptr<const State> state);

  // "POST /jobs/claim": how the log names a call. Calls on one job name it with "{}" for the id.
  static std::string call_name(Method method, std::string_view path);
  // A reply that did not decode leaves its warning.
  template <class T>
  static ApiResult<T> noted(const State& state, const std::string& call, ApiResult<T> result) {
    if (!result) {
      if (auto problem = decode_failure(result.error())) state.decode_warnings->warn(call, *problem);
    }
    return result;
  }

  // A 2xx answer whose body is no JSON value leaves a warning that says so (a call that takes
  // any JSON value, too, unless the body is just empty); true when it did.
  template <class T = void>
  static bool unreadable_noted(const State& state, const std::string& call, const Answer& answer) {
    if (!answer.body_problem) return false;
    if (std::is_same_v<T, nlohmann::json> && *answer.body_problem == kBodyEmpty) return false;
    state.decode_warnings->warn(call, *answer.body_problem);
    return true;
  }

  explicit ApiClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  // The request path in two halves: the transfer to send, and the status rules applied to its
  // outcome (a 2xx answer comes back with its body).
  static ApiResult<HttpTransfer> request_transfer(const State& state, Method method, const std::string& path,
                                                  const std::optional<std::string>& bearer,
                                                  const std::optional<nlohmann::json>& body);
  static ApiResult<Answer> answer_of(const State& state, HttpOutcome outcome);
  // Sends the request and applies the status rules.
  static boost::asio::awaitable<ApiResult<Answer>> exchange(std::shared_ptr<const State> state, Method method,
                                                            std::string path, std::optional<std::string> bearer,
                                                            std::optional<nlohmann::json> body);

  template <class T>
  static boost::asio::awaitable<ApiResult<T>> request_impl(std::shared_ptr<const State> state, std::string call,
                                                           Method method, std::string path,
                                                           std::optional<std::string> bearer,
                                                           std::optional<nlohmann::json> body) {
    auto answer = co_await exchange(state, method, std::move(path), std::move(bearer), std::move(body));
    if (!answer) co_return util::Err(std::move(answer).error());
    // Its own warning, not the decoder's: the decoder would only say that null is no record.
    if (unreadable_noted<T>(*state, call, *answer)) co_return decode_answer<T>(std::move(answer).value());
    co_return noted(*state, call, decode_answer<T>(std::move(answer).value()));
  }
  // The same for a call on one job, named without its id.
  template <class T>
  boost::asio::awaitable<ApiResult<T>> request_named(std::string call, Method method, std::string path,
                                                     std::optional<nlohmann::json> body) const {
    return request_impl<T>(state_, std::move(call), method, std::move(path), std::nullopt, std::move(body));
  }

  std::shared_ptr<const State> state_;
};

}  // namespace kelvra_core::api
