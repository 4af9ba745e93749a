/*
 * Implements the agent-API client. Each call builds an HttpTransfer carrying the apikey, region
 * and optional bearer headers, runs it on the shared HttpClient, and turns the outcome into an
 * Answer through the status rules before decoding a typed reply. The client's State is immutable
 * and shared through shared_ptr<const State>, so copies and coroutines see the same HTTP client
 * and decode warnings. Engine operations narrow the typed replies to what the engine needs through
 * the then helper. Document downloads take a separate path without the API headers: the file is
 * streamed to disk and the closing work runs on a blocking pool.
 */
#include "kelvra/core/api/api_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <type_traits>

namespace kelvra_core::api {

namespace asio = boost::asio;
using nlohmann::json;
using util::Err;
using util::Unit;

namespace {

// Limits each agent-API request to 60 seconds overall.
constexpr std::chrono::milliseconds kRequestTimeLimit{60000};

// curl drops a header given as "name:" with nothing after it; "name;" sends it empty.
std::string header_line(std::string_view name, std::string_view value) {
  // For example, ("apikey", "") gives "apikey;", which curl sends as an empty header, while
  // ("apikey", "k") gives "apikey: k".
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

// Request bodies: compact, keys in ascending byte order (json objects keep them sorted);
// text that is not UTF-8 is replaced rather than thrown on.
std::string body_text(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// Passes an error through unchanged and otherwise applies unwrap to the value. The result type is
// whatever unwrap returns; for example, the status calls map json to Unit.
template <class T, class F>
auto then(asio::awaitable<ApiResult<T>> call, F unwrap) -> asio::awaitable<ApiResult<std::invoke_result_t<F, T>>> {
  auto result = co_await std::move(call);
  if (!result) co_return Err(std::move(result).error());
  co_return unwrap(std::move(result).value());
}

// Awaits the call and discards both success and error, so a failed log upload never reaches the
// caller.
asio::awaitable<void> drop_outcome(asio::awaitable<ApiResult<json>> call) { (void)co_await std::move(call); }

// Always yields an object, even when no members are given. A key given twice keeps its last value.
json object_of(std::initializer_list<std::pair<const char*, json>> members) {
  json out = json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// An absent value becomes JSON null, so the key is still present in the body.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

ApiClient ApiClient::create(const BackendConfig& config, std::optional<std::string> device_token) {
  return create_with_options(config, std::move(device_token), {});
}

// If the HTTP client cannot be created, the process writes a line to stderr and aborts. No
// ApiClient is ever built without a transport.
ApiClient ApiClient::create_with_options(const BackendConfig& config, std::optional<std::string> device_token,
                                         HttpClientOptions options) {
  auto http = HttpClient::create(std::move(options));
  if (!http) {
    std::fputs("http client\n", stderr);
    std::abort();
  }
  // The base URL is derived from supabase_url, and the decode warnings are timed by the real
  // clock.
  return ApiClient(std::make_shared<const State>(State{std::move(http), agent_api_base_url(config.supabase_url),
                                                      config.anon_key, std::move(device_token),
                                                      std::make_shared<DecodeWarnings>(util::real_clock())}));
}

// The new state shares the HTTP client, base URL, key and decode warnings, and changes only the
// token. The original client is untouched.
ApiClient ApiClient::with_token(std::optional<std::string> device_token) const {
  return ApiClient(std::make_shared<const State>(
      State{state_->http, state_->base_url, state_->anon_key, std::move(device_token), state_->decode_warnings}));
}

// Any method other than Post is named as GET, so the result is "POST /path" or "GET /path".
std::string ApiClient::call_name(Method method, std::string_view path) {
  return std::string(method == Method::Post ? "POST " : "GET ") + std::string(path);
}

// Builds the request before any I/O. An invalid key or token fails here as a Network error, and
// nothing is sent.
ApiResult<HttpTransfer> ApiClient::request_transfer(const State& state, Method method, const std::string& path,
                                                   const std::optional<std::string>& bearer,
                                                   const std::optional<json>& body) {
  HttpTransfer transfer;
  transfer.kind = method == Method::Post ? HttpTransfer::Kind::Post : HttpTransfer::Kind::Get;
  transfer.url = state.base_url + path;
  transfer.time_limit = kRequestTimeLimit;
  transfer.max_body_bytes = kMaxReplyBytes;

  // A value that could end the header line early is never sent.
  if (!is_valid_header_value(state.anon_key)) {
    return Err(ApiError(ApiError::Network{"invalid HTTP header value for `apikey`"}));
  }
  transfer.headers.push_back(header_line("apikey", state.anon_key));
  transfer.headers.push_back(header_line("x-region", "eu-central-1"));
  // An explicit bearer takes precedence over the stored device token, as in pair_direct with its
  // access token. With neither, no authorization header is sent.
  const std::optional<std::string>& token = bearer ? bearer : state.device_token;
  if (token) {
    if (!is_valid_header_value(*token)) {
      return Err(ApiError(ApiError::Network{"invalid HTTP header value for `authorization`"}));
    }
    transfer.headers.push_back(header_line("authorization", "Bearer " + *token));
  }
  // A body is sent only with POST; a body given with GET is dropped. The content type is set only
  // when a body goes out.
  if (body && method == Method::Post) {
    transfer.headers.push_back(header_line("content-type", "application/json"));
    transfer.body = body_text(*body);
  }
  return transfer;
}

ApiResult<Answer> ApiClient::answer_of(const State& state, HttpOutcome outcome) {
  // Status 0 means no HTTP reply arrived. The transport's error text is used when there is one,
  // otherwise "no answer".
  if (outcome.status == 0) return Err(ApiError(ApiError::Network{outcome.error.value_or("no answer")}));
  json reply = outcome.body ? parse_reply_body(*outcome.body) : json(nullptr);
  // Computed before the reply is moved into the status rules. It is attached only when those rules
  // accept the answer.
  std::optional<std::string> problem = body_problem(outcome.body, reply);
  // The status rules are told whether this client holds a device token.
  auto answer = apply_status_rules(outcome.status, std::move(reply), state.device_token.has_value());
  if (answer) answer->body_problem = std::move(problem);
  return answer;
}

// Takes the state by shared_ptr value, so the coroutine frame keeps it alive until the exchange
// ends even if the client is destroyed.
asio::awaitable<ApiResult<Answer>> ApiClient::exchange(std::shared_ptr<const State> state, Method method,
                                                       std::string path, std::optional<std::string> bearer,
                                                       std::optional<json> body) {
  auto transfer = request_transfer(*state, method, path, bearer, body);
  if (!transfer) co_return Err(std::move(transfer).error());
  auto outcome = co_await state->http->async_run(std::move(transfer).value(), asio::use_awaitable);
  co_return answer_of(*state, std::move(outcome));
}

// A non-template entry to request<json>, used by the operations that ignore or forward the raw
// reply.
asio::awaitable<ApiResult<json>> ApiClient::request_value(Method method, std::string path,
                                                          std::optional<std::string> bearer,
                                                          std::optional<json> body) const {
  return request<json>(method, std::move(path), std::move(bearer), std::move(body));
}

asio::awaitable<ApiResult<PairingResult>> ApiClient::request_pairing_result(Method method, std::string path,
                                                                            std::optional<std::string> bearer,
                                                                            std::optional<json> body) const {
  return request<PairingResult>(method, std::move(path), std::move(bearer), std::move(body));
}

// ---- pairing, session and unpair ------------------------------------------------------

asio::awaitable<ApiResult<PairingSession>> ApiClient::open_pairing_session() const {
  return request<PairingSession>(Method::Post, "/pair/session", std::nullopt, json::object());
}

asio::awaitable<ApiResult<PairingResult>> ApiClient::submit_pairing_code(PairingSession session, std::string code,
                                                                         std::optional<std::string> name,
                                                                         DeviceInfo device) const {
  // The session's id and secret go back with the code. A missing name is sent as null.
  json body = object_of({{"session_id", session.session_id},
                         {"session_secret", session.session_secret},
                         {"code", code},
                         {"name", text_or_null(name)},
                         {"device", device_info_to_json(device)}});
  return request_pairing_result(Method::Post, "/pair/code", std::nullopt, std::move(body));
}

asio::awaitable<ApiResult<PairingStart>> ApiClient::start_pairing(DeviceInfo device) const {
  return request<PairingStart>(Method::Post, "/pair/start", std::nullopt,
                               object_of({{"device", device_info_to_json(device)}}));
}

asio::awaitable<ApiResult<PairingPoll>> ApiClient::collect_pairing(std::string poll_secret) const {
  return request<PairingPoll>(Method::Post, "/pair/collect", std::nullopt, object_of({{"poll_secret", poll_secret}}));
}

asio::awaitable<ApiResult<PairingResult>> ApiClient::pair_direct(std::string access_token,
                                                                 std::optional<std::string> name,
                                                                 DeviceInfo device) const {
  json body = object_of({{"name", text_or_null(name)}, {"device", device_info_to_json(device)}});
  // The access token is sent as the bearer in place of any stored device token.
  return request_pairing_result(Method::Post, "/pair/direct", std::move(access_token), std::move(body));
}

asio::awaitable<ApiResult<SessionInfo>> ApiClient::fetch_session() const {
  return request<SessionInfo>(Method::Get, "/session", std::nullopt, std::nullopt);
}

asio::awaitable<ApiResult<json>> ApiClient::unpair_computer() const {
  return request_value(Method::Post, "/unpair", std::nullopt, json::object());
}

// ---- the engine's operations ----------------------------------------------------------

asio::awaitable<ApiResult<HeartbeatReply>> ApiClient::send_heartbeat(DeviceInfo device) {
  // The device info object is the whole body, not nested under a key.
  return request<HeartbeatReply>(Method::Post, "/heartbeat", std::nullopt, device_info_to_json(device));
}

asio::awaitable<ApiStatus> ApiClient::go_offline(std::string reason) {
  // The reply body is discarded, leaving only success or the error.
  return then(request_value(Method::Post, "/offline", std::nullopt, object_of({{"reason", reason}})),
              [](json) { return Unit{}; });
}

asio::awaitable<ApiStatus> ApiClient::send_printers(std::vector<printing::Printer> printers) {
  return then(request_value(Method::Post, "/printers", std::nullopt, printer_report_to_json(printers)),
              [](json) { return Unit{}; });
}

asio::awaitable<ApiResult<std::optional<ClaimedJob>>> ApiClient::claim() { return claim_with(state_); }

asio::awaitable<ApiResult<std::optional<ClaimedJob>>> ApiClient::claim_with(std::shared_ptr<const State> state) {
  // Decoded here, not by the request path: a job that does not decode keeps the answer's body,
  // from which the engine learns which job it was handed.
  auto answer = co_await exchange(state, Method::Post, "/jobs/claim", std::nullopt, json::object());
  if (!answer) co_return Err(std::move(answer).error());
  const std::string call = call_name(Method::Post, "/jobs/claim");
  // When unreadable_noted reports the answer, the decoded result is returned directly. Otherwise
  // the decode result passes through noted under the name "POST /jobs/claim".
  if (unreadable_noted(*state, call, *answer)) co_return decode_claim_answer(std::move(answer).value());
  co_return noted(*state, call, decode_claim_answer(std::move(answer).value()));
}

asio::awaitable<ApiResult<ClaimedJob>> ApiClient::job_download(std::string job_id, std::string claim_token) {
  // The name keeps "{}" where the path carries the actual job id, so every job shares one call
  // name.
  return then(request_named<JobDownloadReply>("POST /jobs/{}/download", Method::Post, "/jobs/" + job_id + "/download",
                                              object_of({{"claim_token", claim_token}})),
              [](JobDownloadReply reply) { return std::move(reply.job); });
}

asio::awaitable<ApiResult<JobAck>> ApiClient::job_status(std::string job_id, std::string claim_token,
                                                         std::string status, json detail) {
  json body = object_of({{"claim_token", claim_token}, {"status", status}});
  // Set after object_of, so detail can be any JSON value, including null.
  body["detail"] = std::move(detail);
  return then(request_named<JobStatusReply>("POST /jobs/{}/status", Method::Post, "/jobs/" + job_id + "/status",
                                            std::move(body)),
              [](JobStatusReply reply) { return std::move(reply.job); });
}

asio::awaitable<ApiStatus> ApiClient::job_release(std::string job_id, std::string claim_token, std::string reason) {
  return then(request_named<json>("POST /jobs/{}/release", Method::Post, "/jobs/" + job_id + "/release",
                                  object_of({{"claim_token", claim_token}, {"reason", reason}})),
              [](json) { return Unit{}; });
}

asio::awaitable<ApiResult<std::vector<InflightJob>>> ApiClient::jobs_inflight() {
  return then(request<InflightReply>(Method::Get, "/jobs/inflight", std::nullopt, std::nullopt),
              [](InflightReply reply) { return std::move(reply.jobs); });
}

asio::awaitable<void> ApiClient::send_log(std::string level, std::string code, std::string message,
                                          std::optional<std::string> job_id) {
  json body = object_of({{"level", level}, {"code", code}, {"message", message}, {"job_id", text_or_null(job_id)}});
  return drop_outcome(request_value(Method::Post, "/log", std::nullopt, std::move(body)));
}

// ---- document download ----------------------------------------------------------------

asio::awaitable<ApiResult<DownloadedFile>> ApiClient::download_file(std::string url,
                                                                   std::filesystem::path destination,
                                                                   std::shared_ptr<util::BlockingPool> blocking) {
  // Downloads are capped at kMaxDownloadBytes.
  return download_file_limited(std::move(url), std::move(destination), kMaxDownloadBytes, std::move(blocking));
}

namespace {

// Why the transfer left no complete file; success when it did.
ApiStatus transfer_status(const HttpOutcome& outcome) {
  // The checks run in order. An oversized file is reported as 413 file_too_large whatever the
  // status.
  if (outcome.too_large) return Err(ApiError(ApiError::Http{413, "file_too_large", nullptr}));
  // The unsigned subtraction accepts only 200 to 299. For example, 404 - 200 = 204 fails, 150
  // wraps to 65486 and fails, and 204 gives 4 and passes. Status 0 falls through to the later
  // checks.
  if (outcome.status != 0 && static_cast<std::uint16_t>(outcome.status - 200) >= 100) {
    return Err(ApiError(ApiError::Http{outcome.status, "download_failed", nullptr}));
  }
  if (outcome.file_error) return Err(ApiError(ApiError::Network{*outcome.file_error}));
  if (outcome.error) return Err(ApiError(ApiError::Network{*outcome.error}));
  if (outcome.status == 0) return Err(ApiError(ApiError::Network{"no answer"}));
  // A 2xx reply with no completed file still fails.
  if (!outcome.written) return Err(ApiError(ApiError::Network{"no file"}));
  return Unit{};
}

// The transfer runs on the caller's runtime; the writes and the flush, which wait for the
// disk, on the pool: one account's large document never holds up the other accounts' engines.
asio::awaitable<ApiResult<DownloadedFile>> run_download(std::shared_ptr<HttpClient> http, HttpTransfer transfer,
                                                        std::shared_ptr<util::BlockingPool> blocking) {
  HttpOutcome outcome = co_await http->async_run(std::move(transfer), asio::use_awaitable);
  ApiStatus status = transfer_status(outcome);
  if (!status) {
    // A partly written file is closed on the pool. The transfer's error is returned whether or not
    // that close ran.
    if (outcome.part) {
      auto close_part = [file = std::move(*outcome.part)]() mutable { file.close_part(); };
      try {
        co_await blocking->run(std::move(close_part));
      } catch (const std::exception&) {  // the pool could not start a thread: closed unwritten
      }
    }
    co_return Err(std::move(status).error());
  }
  auto flush = [file = std::move(*outcome.written)]() mutable { return file.flush_and_close(); };
  // The placeholder is always overwritten, either by the flush result or by the pool's exception
  // text.
  util::Result<DownloadedFile, std::string> flushed = Err(std::string());
  try {
    flushed = co_await blocking->run(std::move(flush));
  } catch (const std::exception& e) {  // the pool could not start a thread
    flushed = Err(std::string(e.what()));
  }
  // A failed flush is reported as a Network error carrying the flush's message.
  if (!flushed) co_return Err(ApiError(ApiError::Network{std::move(flushed).error()}));
  co_return std::move(flushed).value();
}

// Only the client's own defaults go along: none of the agent-API headers.
HttpTransfer download_transfer(std::string url, std::filesystem::path destination, std::uint64_t max_bytes,
                               std::shared_ptr<util::BlockingPool> blocking) {
  // Redirects are followed and the size is capped by max_file_bytes. The pool is handed to the
  // transfer so the file writes run on it.
  HttpTransfer transfer;
  transfer.kind = HttpTransfer::Kind::Get;
  transfer.url = std::move(url);
  transfer.time_limit = kDownloadTimeLimit;
  transfer.file = std::move(destination);
  transfer.max_file_bytes = max_bytes;
  transfer.file_pool = std::move(blocking);
  transfer.follow_redirects = true;
  return transfer;
}

}  // namespace

asio::awaitable<ApiResult<DownloadedFile>> ApiClient::download_file_limited(
    std::string url, std::filesystem::path destination, std::uint64_t max_bytes,
    std::shared_ptr<util::BlockingPool> blocking) const {
  // Passes blocking by copy so that the next line can still move it into run_download. The
  // transfer and the close or flush then use the same pool.
  auto transfer = download_transfer(std::move(url), std::move(destination), max_bytes, blocking);
  return run_download(state_->http, std::move(transfer), std::move(blocking));
}

}  // namespace kelvra_core::api
