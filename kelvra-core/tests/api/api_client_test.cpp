// The request path end to end against an in-process HTTP server: what goes on the wire, how
// answers become results, connection sharing, TLS.
#include "kelvra/core/api/api_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log_capture.hpp"
#include "run_sync.hpp"
#include "test_http_server.hpp"
#include "test_tls_identity.hpp"

namespace kelvra_core::api {
namespace {

namespace asio = boost::asio;
using kelvra_test::http_reply;
using kelvra_test::TestHttpReply;
using kelvra_test::TestHttpRequest;
using kelvra_test::TestHttpServer;
using testing::run_sync;

// Every request target is expected to start with this prefix; valid_answer strips it to find the
// endpoint.
constexpr const char* kPrefix = "/functions/v1/kelvra/agent-api";

// A complete claimed job with claim_token "c1". The download answer and EngineResultsAreUnwrapped
// both use it.
const char* kJobJson =
    R"({"id":"j1","claim_token":"c1","status":"transferring","copies":1,"page_count":1,"options":{}})";

// A valid answer for every endpoint, so that each call of the wire table succeeds.
TestHttpReply valid_answer(const TestHttpRequest& request) {
  // Keeps what follows the prefix, so "/functions/v1/kelvra/agent-api/jobs/j1/status" becomes
  // "/jobs/j1/status". find locates the prefix even after the doubled slash of
  // BaseAddressIsJoinedAsItStands.
  std::string path = request.target.substr(request.target.find(kPrefix) + std::string_view(kPrefix).size());
  std::string realtime = R"("realtime":{"url":"u","key":"k","topic":"t"})";
  std::string pairing = R"({"computer_id":"c","computer_name":"n","device_token":"d",)" + realtime + "}";
  if (path == "/heartbeat") return http_reply(200, R"({"queued":0})");
  if (path == "/jobs/claim") return http_reply(200, R"({"job":null})");
  // Job endpoints carry the job id in the middle of the path, so they are matched by suffix rather
  // than by equality.
  if (path.ends_with("/download")) return http_reply(200, std::string(R"({"job":)") + kJobJson + "}");
  if (path.ends_with("/status")) return http_reply(200, R"({"job":{"status":"sending"}})");
  if (path == "/jobs/inflight") return http_reply(200, R"({"jobs":[]})");
  if (path == "/pair/session")
    return http_reply(200, R"({"session_id":"s","session_secret":"x","expires_at":"e","max_attempts":5})");
  if (path == "/pair/code" || path == "/pair/direct") return http_reply(200, pairing);
  if (path == "/pair/start") return http_reply(200, R"({"code":"1","poll_secret":"p","expires_at":"e","qr":"q"})");
  if (path == "/pair/collect") return http_reply(200, R"({"state":"waiting"})");
  if (path == "/session")
    return http_reply(200, R"({"computer":{},"account":{},"heartbeat_seconds":60,)" + realtime + "}");
  // The fallback for offline, printers, release, log, unpair and the test-only paths such as "/x"
  // and "/big".
  return http_reply(200, R"({"ok":true})");
}

// The fixture's server answers through handler_, which a test may swap at any time while the
// server thread keeps calling it.
class ApiClientTest : public ::testing::Test {
 protected:
  // Takes effect for every request the server reads after this returns.
  void answer_with(std::function<TestHttpReply(const TestHttpRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // The reply is captured by value, so each request gets the same bytes.
  void answer_with(TestHttpReply reply) {
    answer_with([reply](const TestHttpRequest&) { return reply; });
  }

  // "anon-key" is the value the wire test expects in the apikey header.
  BackendConfig config() const { return {server_.url(), "anon-key"}; }
  // With no token the client carries no device token, which is how the pairing calls run and how a
  // 401 is judged (see AnswersBecomeValuesOrErrorsByStatusAndBody).
  ApiClient client(std::optional<std::string> token = std::nullopt) const {
    return ApiClient::create(config(), std::move(token));
  }

  // Guards handler_ between the test thread and the server's thread.
  std::mutex mutex_;
  std::function<TestHttpReply(const TestHttpRequest&)> handler_ = valid_answer;
  // Declared after mutex_ and handler_, so both exist before the server starts calling this lambda
  // and are destroyed only after it.
  TestHttpServer server_{[this](const TestHttpRequest& r) {
    // The handler is copied under the lock and called outside it. A handler that blocks, as in the
    // cancellation tests, then holds only its own lock, and answer_with stays free.
    std::function<TestHttpReply(const TestHttpRequest&)> h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    return h(r);
  }};
};

// kDeviceJson below holds the same values, with keys in sorted order and the empty hostname as
// null.
DeviceInfo device() { return {"linux", std::nullopt, "Linux 12", "0.2.3", "install-1", "pc"}; }
constexpr const char* kDeviceJson =
    R"({"agent_version":"0.2.3","hostname":null,"install_id":"install-1","os_version":"Linux 12",)"
    R"("platform":"linux","suggested_name":"pc"})";

// Turns any ApiResult into an optional error (nullopt on success), so table entries with different
// result types share one signature.
template <class T>
std::optional<ApiError> error_of(ApiResult<T> r) {
  if (r) return std::nullopt;
  return std::move(r).error();
}

TEST_F(ApiClientTest, EveryEndpointSendsItsMethodPathHeadersAndSortedCompactBody) {
  struct Case {
    std::string name;
    // engine carries the device token; pairing is the tokenless client it was copied from.
    std::function<std::optional<ApiError>(ApiClient& engine, ApiClient& pairing)> call;
    std::string method, path, body;  // body "-" means none
    std::optional<std::string> bearer;
  };
  const std::vector<Case> cases = {
      {"heartbeat", [](auto& e, auto&) { return error_of(run_sync(e.send_heartbeat(device()))); }, "POST",
       "/heartbeat", kDeviceJson, "dev-token"},
      {"offline", [](auto& e, auto&) { return error_of(run_sync(e.go_offline("sleep"))); }, "POST", "/offline",
       R"({"reason":"sleep"})", "dev-token"},
      {"printers", [](auto& e, auto&) { return error_of(run_sync(e.send_printers({}))); }, "POST", "/printers",
       R"({"printers":[]})", "dev-token"},
      {"claim", [](auto& e, auto&) { return error_of(run_sync(e.claim())); }, "POST", "/jobs/claim", "{}",
       "dev-token"},
      {"download", [](auto& e, auto&) { return error_of(run_sync(e.job_download("j/1:x", "c1"))); }, "POST",
       "/jobs/j/1:x/download", R"({"claim_token":"c1"})", "dev-token"},
      {"status",
       [](auto& e, auto&) { return error_of(run_sync(e.job_status("j1", "c1", "sending", Json::object()))); },
       "POST", "/jobs/j1/status", R"({"claim_token":"c1","detail":{},"status":"sending"})", "dev-token"},
      {"release", [](auto& e, auto&) { return error_of(run_sync(e.job_release("j1", "c1", "agent_restarted"))); },
       "POST", "/jobs/j1/release", R"({"claim_token":"c1","reason":"agent_restarted"})", "dev-token"},
      {"inflight", [](auto& e, auto&) { return error_of(run_sync(e.jobs_inflight())); }, "GET", "/jobs/inflight",
       "-", "dev-token"},
      {"log",
       [](auto& e, auto&) {
         run_sync(e.send_log("warn", "c", "m\xc3\xa9", std::nullopt));
         return std::optional<ApiError>();
       },
       "POST", "/log", "{\"code\":\"c\",\"job_id\":null,\"level\":\"warn\",\"message\":\"m\xc3\xa9\"}", "dev-token"},
      {"session", [](auto& e, auto&) { return error_of(run_sync(e.fetch_session())); }, "GET", "/session", "-",
       "dev-token"},
      {"unpair", [](auto& e, auto&) { return error_of(run_sync(e.unpair_computer())); }, "POST", "/unpair", "{}",
       "dev-token"},
      {"pair session", [](auto&, auto& p) { return error_of(run_sync(p.open_pairing_session())); }, "POST",
       "/pair/session", "{}", std::nullopt},
      {"pair code",
       [](auto&, auto& p) {
         // The session fields are passed in order, and the missing name shows up in the body as
         // "name":null.
         return error_of(run_sync(p.submit_pairing_code({"s", "x", "e", 5}, "123456", std::nullopt, device())));
       },
       "POST", "/pair/code",
       std::string(R"({"code":"123456","device":)") + kDeviceJson +
           R"(,"name":null,"session_id":"s","session_secret":"x"})",
       std::nullopt},
      {"pair start", [](auto&, auto& p) { return error_of(run_sync(p.start_pairing(device()))); }, "POST",
       "/pair/start", std::string(R"({"device":)") + kDeviceJson + "}", std::nullopt},
      {"pair collect", [](auto&, auto& p) { return error_of(run_sync(p.collect_pairing("p1"))); }, "POST",
       "/pair/collect", R"({"poll_secret":"p1"})", std::nullopt},
      {"pair direct",
       [](auto&, auto& p) { return error_of(run_sync(p.pair_direct("user-access", "Desk", device()))); }, "POST",
       "/pair/direct", std::string(R"({"device":)") + kDeviceJson + R"(,"name":"Desk"})", "user-access"},
  };
  // engine is a copy of pairing with a device token, so both share one connection (see
  // CopiesShareOneConnection).
  auto pairing = client();
  auto engine = pairing.with_token("dev-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after makes each case account for exactly one new request.
    auto before = server_.requests().size();
    auto error = c.call(engine, pairing);
    // The message is streamed only when the expectation fails, which is when error holds a value,
    // so dereferencing it is valid there.
    EXPECT_FALSE(error) << *error;
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    // The download case shows the job id "j/1:x" placed in the path exactly as given, with no
    // percent-encoding.
    EXPECT_EQ(r.target, kPrefix + c.path);
    EXPECT_EQ(r.header("apikey"), "anon-key");
    EXPECT_EQ(r.header("x-region"), "eu-central-1");
    EXPECT_EQ(r.header("user-agent"), "KelvraAgent/0.2.3 (linux)");
    // pair direct sends the caller's access token as the bearer; the other pairing calls send no
    // authorization header.
    EXPECT_EQ(r.header("authorization"), c.bearer ? std::optional("Bearer " + *c.bearer) : std::nullopt);
    // No request may carry an Expect header.
    EXPECT_FALSE(r.has_header("expect"));
    // A call without a body also sends no content-type.
    if (c.body == "-") {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has_header("content-type"));
    } else {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

// Fields left unset go out as null, false or an empty list, keys are sorted, and the printer's
// name is sent as system_name.
TEST_F(ApiClientTest, PrinterReportGoesOutAsBuilt) {
  printing::Printer printer;
  printer.name = "Office";
  printer.state = printing::PrinterState::Idle;
  auto engine = client("t");
  ASSERT_TRUE(run_sync(engine.send_printers({printer})));
  EXPECT_EQ(server_.requests().back().body,
            R"({"printers":[{"alerts":[],"capabilities":{"color":null,"duplex":null},"driver_name":null,)"
            R"("is_default":false,"make":null,"model":null,"state":"idle","supplies":null,"system_name":"Office"}]})");
}

struct StatusCase {
  std::string name;
  TestHttpReply reply;
  // Decides whether the client holds a device token, which changes how a 401 is read.
  bool with_device_token;
  // The error as printed is what operator<< writes for ApiError, for example Http(500, "error",
  // null).
  std::string expected;  // "ok <compact value>" or the error as printed
};

// Puts success and failure into one string, so each case is a single comparison.
std::string describe(const ApiResult<Json>& r) {
  if (r) return "ok " + util::json::to_compact_string(*r);
  std::ostringstream out;
  out << r.error();
  return out.str();
}

TEST_F(ApiClientTest, AnswersBecomeValuesOrErrorsByStatusAndBody) {
  // Content-Length promises 100 bytes but only 10 arrive before the connection closes, so the body
  // cannot be read.
  TestHttpReply cut_off{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"queued\":", 0, "", true};
  TestHttpReply cut_off_error{"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{\"error\":\"x\"}", 0, "", true};
  // No Content-Length: the body runs until the server closes, and the client still reads {"a":1}.
  TestHttpReply no_length{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}", 0, "", true};
  // The rules traced below: a 2xx always succeeds, and a body that is empty, cut, not JSON or
  // nested too deeply becomes null. Otherwise the error code is the body's "error" string. It
  // falls back to "error" when that field is missing or not a string, and an empty string is kept
  // as it is. A 401 becomes Revoked for any body when a device token is held; without one, only
  // the code "revoked" does. Redirects are not followed.
  const StatusCase cases[] = {
      {"200 json", http_reply(200, R"({"a":[1,2]})"), false, R"(ok {"a":[1,2]})"},
      {"201 json", http_reply(201, "7"), false, "ok 7"},
      {"repeated key keeps later", http_reply(200, R"({"a":1,"a":2})"), false, R"(ok {"a":2})"},
      {"200 empty", http_reply(200, ""), false, "ok null"},
      {"204", http_reply(204, "", ""), false, "ok null"},
      {"200 not json", http_reply(200, "<html>hi</html>", "text/html"), false, "ok null"},
      {"200 cut off", cut_off, false, "ok null"},
      {"200 read to close", no_length, false, R"(ok {"a":1})"},
      {"500 cut off", cut_off_error, false, R"(Http(500, "error", null))"},
      {"401 other code, device token", http_reply(401, R"({"error":"missing_token"})"), true, "Revoked"},
      {"401 other code, no token", http_reply(401, R"({"error":"missing_token"})"), false,
       R"(Http(401, "missing_token", {"error":"missing_token"}))"},
      {"401 revoked, no token", http_reply(401, R"({"error":"revoked"})"), false, "Revoked"},
      {"401 html, device token", http_reply(401, "<html/>", "text/html"), true, "Revoked"},
      {"403 number code", http_reply(403, R"({"error":5,"more":true})"), false,
       R"(Http(403, "error", {"error":5,"more":true}))"},
      {"502 html", http_reply(502, "<html><body>Bad gateway</body></html>", "text/html"), false,
       R"(Http(502, "error", null))"},
      {"400 empty code", http_reply(400, R"({"error":""})"), false, R"(Http(400, "", {"error":""}))"},
      {"404 array body", http_reply(404, R"(["error"])"), true, R"(Http(404, "error", ["error"]))"},
      {"300 not followed", http_reply(300, "{}", "application/json", {"Location: /elsewhere"}), false,
       R"(Http(300, "error", {}))"},
      {"deep nesting is not json", http_reply(200, std::string(200, '[') + std::string(200, ']')), false, "ok null"},
  };
  // Each case builds a new client, so the token choice applies only to that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    auto api = client(c.with_device_token ? std::optional<std::string>("tok") : std::nullopt);
    // Every case posts an empty object to "/x" and reads the answer as plain JSON.
    EXPECT_EQ(describe(run_sync(api.request_value(Method::Post, "/x", std::nullopt, Json::object()))), c.expected);
  }
}

// The client holds no device token, but pair_direct sends a per-call access token. A 401 then
// becomes Revoked only for the code "revoked"; any other code stays an Http error with its body.
TEST_F(ApiClientTest, RevokedCodeWithPerCallTokenOnly) {
  auto api = client();
  answer_with(http_reply(401, R"({"error":"invalid_token"})"));
  auto other = run_sync(api.pair_direct("access", std::nullopt, device()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ApiError(ApiError::Http{401, "invalid_token", Json::parse(R"({"error":"invalid_token"})")}));
  answer_with(http_reply(401, R"({"error":"revoked"})"));
  auto revoked = run_sync(api.pair_direct("access", std::nullopt, device()));
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().is<ApiError::Revoked>());
}

// A 2xx whose body does not fit the call's result type becomes an Http error that keeps the
// reply's status. Its code is "decode: " followed by the decoder's message, and its body is null
// except for a claim.
TEST_F(ApiClientTest, SuccessAnswersThatDoNotDecodeNameTheRecord) {
  auto api = client("tok");
  struct Case {
    TestHttpReply reply;
    std::function<std::optional<ApiError>()> call;
    std::string code;
    Json body = nullptr;  // a claim keeps the answer's body: it may name the job handed out
  };
  const Case cases[] = {
      {http_reply(200, ""), [&] { return error_of(run_sync(api.claim())); },
       "decode: invalid type: null, expected struct R"},
      {http_reply(204, "", ""), [&] { return error_of(run_sync(api.send_heartbeat(device()))); },
       "decode: invalid type: null, expected struct HeartbeatReply"},
      {http_reply(200, R"({"job":{"id":"j","status":"s","copies":1,"page_count":1,"options":{}}})"),
       [&] { return error_of(run_sync(api.claim())); }, "decode: missing field `claim_token`",
       Json::parse(R"({"job":{"id":"j","status":"s","copies":1,"page_count":1,"options":{}}})")},
      {http_reply(200, "{}"), [&] { return error_of(run_sync(api.jobs_inflight())); }, "decode: missing field `jobs`"},
      {http_reply(200, "{}"), [&] { return error_of(run_sync(api.job_download("j", "c"))); },
       "decode: missing field `job`"},
      {http_reply(201, R"({"queued":-1})"), [&] { return error_of(run_sync(api.send_heartbeat(device()))); },
       "decode: invalid value: integer `-1`, expected u64"},
      {http_reply(200, R"({"state":"gone"})"), [&] { return error_of(run_sync(api.collect_pairing("p"))); },
       "decode: unknown variant `gone`, expected one of `waiting`, `expired`, `unknown`, `collected`, `paired`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    answer_with(c.reply);
    auto error = c.call();
    ASSERT_TRUE(error);
    const auto* http = error->get_if<ApiError::Http>();
    ASSERT_NE(http, nullptr) << *error;
    // substr(9, 3) skips the nine characters of "HTTP/1.1 " and takes the three-digit status, so
    // "HTTP/1.1 201 ..." expects 201.
    EXPECT_EQ(http->status, c.reply.bytes.substr(9, 3) == "201" ? 201 : (c.reply.bytes.substr(9, 3) == "204" ? 204 : 200));
    EXPECT_EQ(http->code, c.code);
    EXPECT_EQ(http->body, c.body);
    // A decode error prints as its code alone.
    EXPECT_EQ(error->to_string(), c.code);
  }
}

// Each failed decode logs exactly one warning under "kelvra_core::api". The warning names the
// method and the endpoint as a pattern, with {} in place of the job id.
TEST_F(ApiClientTest, AnAnswerThatDoesNotDecodeLeavesOneWarningNamingTheCall) {
  // copies arrives as the string "2", which a u32 field refuses; status is also missing, but the
  // message names the first fault met.
  const std::string cut_job = R"({"job":{"id":"j1","claim_token":"c1","copies":"2"}})";
  struct Case {
    std::string body;
    std::function<void(ApiClient&)> call;
    std::string line;  // the warning; empty: none
  };
  // The warning shows the endpoint pattern "/jobs/{}/status", not the id "j1" that was sent.
  const std::vector<Case> cases = {
      {cut_job, [](ApiClient& a) { (void)run_sync(a.claim()); },
       "answer to POST /jobs/claim did not decode: invalid type: string \"2\", expected u32"},
      {"{}", [](ApiClient& a) { (void)run_sync(a.send_heartbeat(device())); },
       "answer to POST /heartbeat did not decode: missing field `queued`"},
      {"{}", [](ApiClient& a) { (void)run_sync(a.job_status("j1", "c1", "sending", Json::object())); },
       "answer to POST /jobs/{}/status did not decode: missing field `job`"},
      {R"({"jobs":null})", [](ApiClient& a) { (void)run_sync(a.jobs_inflight()); },
       "answer to GET /jobs/inflight did not decode: invalid type: null, expected a sequence"},
      {"[]", [](ApiClient& a) { (void)run_sync(a.fetch_session()); },
       "answer to GET /session did not decode: invalid length 0, expected"},
      {"{}", [](ApiClient& a) { (void)run_sync(a.job_download("j1", "c1")); },
       "answer to POST /jobs/{}/download did not decode: missing field `job`"},
      // A body that is no JSON value says so, whatever the call expects; the decoder's own
      // message names no record of the code.
      {"<html>", [](ApiClient& a) { (void)run_sync(a.send_heartbeat(device())); },
       "answer to POST /heartbeat did not decode: the body is not JSON"},
      {"", [](ApiClient& a) { (void)run_sync(a.send_heartbeat(device())); },
       "answer to POST /heartbeat did not decode: the body is empty"},
      {"<html>", [](ApiClient& a) { (void)run_sync(a.claim()); },
       "answer to POST /jobs/claim did not decode: the body is not JSON"},
      {"<html>", [](ApiClient& a) { (void)run_sync(a.send_printers({})); },
       "answer to POST /printers did not decode: the body is not JSON"},
      {"\"x\"", [](ApiClient& a) { (void)run_sync(a.send_heartbeat(device())); },
       "answer to POST /heartbeat did not decode: invalid type: string \"x\", expected an object"},
      {" null ", [](ApiClient& a) { (void)run_sync(a.send_heartbeat(device())); },
       "answer to POST /heartbeat did not decode: invalid type: null, expected an object"},
      // Read as any JSON: an empty body or a JSON value is no fault.
      {"", [](ApiClient& a) { (void)run_sync(a.send_printers({})); }, ""},
      {"null", [](ApiClient& a) { (void)run_sync(a.send_printers({})); }, ""},
      {"{}", [](ApiClient& a) { (void)run_sync(a.claim()); }, ""},  // no job
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new client and a new capture per case, so the one warning expected belongs to this call.
    auto api = client("tok");
    answer_with(http_reply(200, c.body));
    util::log::Capture logs;
    c.call(api);
    const auto events = logs.events();
    if (c.line.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, util::log::Level::Warn);
    EXPECT_EQ(events[0].target, "kelvra_core::api");
    // Only the start is compared, because the message may continue past the expected text, as
    // "expected" does for the session case.
    EXPECT_EQ(events[0].message.substr(0, c.line.size()), c.line);
    // Type names such as "struct R", which appear in error codes, must not reach the log.
    EXPECT_EQ(events[0].message.find("struct"), std::string::npos) << events[0].message;
  }
}

// Typed calls return their payload rather than raw JSON. A claim yields an optional job that is
// empty for "{}", and inflight yields the job list. Status yields a JobAck, and calls whose answer
// is ignored succeed on an empty 200.
TEST_F(ApiClientTest, EngineResultsAreUnwrapped) {
  auto api = client("tok");
  answer_with(http_reply(200, std::string(R"({"job":)") + kJobJson + "}"));
  auto job = run_sync(api.claim());
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->claim_token, "c1");
  answer_with(http_reply(200, "{}"));
  job = run_sync(api.claim());
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->has_value());
  answer_with(http_reply(200, R"({"jobs":[{"id":"a","status":"printing","cancel_requested":true}]})"));
  auto inflight = run_sync(api.jobs_inflight());
  ASSERT_TRUE(inflight);
  ASSERT_EQ(inflight->size(), 1u);
  EXPECT_TRUE((*inflight)[0].cancel_requested);
  answer_with(http_reply(200, R"({"job":{"status":"printing","cancel_requested":true}})"));
  auto ack = run_sync(api.job_status("a", "c", "printing", Json::object()));
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (JobAck{"printing", true}));
  answer_with(http_reply(500, "<html/>", "text/html"));
  auto offline = run_sync(api.go_offline("shutdown"));
  ASSERT_FALSE(offline);
  // An HTML error page keeps the status; its code falls back to "error" and the body is null.
  EXPECT_EQ(offline.error(), ApiError(ApiError::Http{500, "error", nullptr}));
  answer_with(http_reply(200, ""));
  EXPECT_TRUE(run_sync(api.go_offline("shutdown")));
  EXPECT_TRUE(run_sync(api.job_release("a", "c", "r")));
  answer_with(http_reply(200, R"({"session_id":"s","session_secret":"x","expires_at":"e","max_attempts":3})"));
  EXPECT_EQ(run_sync(api.open_pairing_session())->max_attempts, 3u);
}

TEST_F(ApiClientTest, ReplyBodyIsReadUpToOneMebibyte) {
  // A JSON string of exactly the limit is read; one byte more counts as unreadable (null).
  auto api = client();
  // extra 0 sits exactly at kMaxReplyBytes, and 1 is one byte over.
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    std::size_t length = kMaxReplyBytes + extra;
    // An opening quote, length - 2 filler bytes and a closing quote make exactly the length that
    // Content-Length announces: one JSON string.
    TestHttpReply reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n\"", length - 2,
                        "\""};
    answer_with(reply);
    auto value = run_sync(api.request_value(Method::Get, "/big", std::nullopt, std::nullopt));
    ASSERT_TRUE(value);
    if (extra == 0) {
      ASSERT_TRUE(value->is_string());
      // Only the content between the quotes counts, so the decoded string is two bytes shorter.
      EXPECT_EQ(value->get_ref<const std::string&>().size(), length - 2);
    } else {
      EXPECT_EQ(*value, nullptr);
    }
  }
  // A hostile reply of many small values, 2 MiB: unreadable, not parsed.
  std::string objects = "[{}";
  while (objects.size() < 2 * 1024 * 1024) objects += ",{}";
  // About 2 MiB of small objects: over the limit, so the result is null even though the JSON is
  // well formed.
  objects += "]";
  answer_with(http_reply(200, objects));
  auto many = run_sync(api.request_value(Method::Get, "/big", std::nullopt, std::nullopt));
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, nullptr);
  // An endless error body: the status still counts, the body is null.
  answer_with(TestHttpReply{"HTTP/1.1 503 Busy\r\nContent-Length: 1000000000\r\n\r\n", 1000000000, "", false});
  auto busy = run_sync(api.request_value(Method::Get, "/big", std::nullopt, std::nullopt));
  ASSERT_FALSE(busy);
  // Being too large only costs the body. The 503 status still decides the result, with the default
  // code "error".
  EXPECT_EQ(busy.error(), ApiError(ApiError::Http{503, "error", nullptr}));
}

// A header value holding CR, LF, DEL or another control byte, in the anon key or the device token,
// stops the request before anything is sent. Tab, non-ASCII UTF-8 and an empty key go out as
// given.
TEST_F(ApiClientTest, HeaderValuesWithControlBytesAreNeverSent) {
  struct Case {
    std::string anon_key;
    std::optional<std::string> token;
    bool sent;
  };
  const Case cases[] = {
      {"a\nb", std::nullopt, false},
      {"a\r\nx-injected: 1", std::nullopt, false},
      {"a\x7f", std::nullopt, false},
      {"ok", std::string("t\r\nx: y"), false},
      {"ok", std::string("t\x01"), false},
      {"tab\tinside", std::string("t\xc3\xa9"), true},
      {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anon_key);
    auto before = server_.requests().size();
    auto api = ApiClient::create({server_.url(), c.anon_key}, c.token);
    auto r = run_sync(api.send_heartbeat(device()));
    // Refused cases must not add a request to the server's log.
    EXPECT_EQ(server_.requests().size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_TRUE(r);
      // The apikey header comes back byte for byte, tab included.
      EXPECT_EQ(server_.requests().back().header("apikey"), c.anon_key);
    } else {
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().is<ApiError::Network>());
      // The same fixed prefix that FailuresBeforeAnAnswerAreNetworkErrors checks for every Network
      // error.
      EXPECT_TRUE(r.error().to_string().starts_with("bağlantı hatası: ")) << r.error().to_string();
    }
  }
  // The two cases that sent each used a new client; the refused ones opened no connection.
  EXPECT_EQ(server_.connections(), 2u);  // one per client that sent anything
}

// A base URL ending in "/" is not trimmed, so the prefix is appended after it and the target
// starts with "//".
TEST_F(ApiClientTest, BaseAddressIsJoinedAsItStands) {
  auto api = ApiClient::create({server_.url() + "/", "k"});
  EXPECT_EQ(api.base_url(), server_.url() + "//functions/v1/kelvra/agent-api");
  ASSERT_TRUE(run_sync(api.request_value(Method::Get, "/x", std::nullopt, std::nullopt)));
  EXPECT_EQ(server_.requests().back().target, "//functions/v1/kelvra/agent-api/x");
}

// with_token copies share the original's HTTP client and its connection; only the token differs.
TEST_F(ApiClientTest, CopiesShareOneConnection) {
  auto base = client();
  auto a = base.with_token("a");
  // with_token(std::nullopt) gives a copy without any device token.
  auto b = a.with_token(std::nullopt);
  EXPECT_EQ(a.http(), base.http());
  EXPECT_EQ(b.http(), base.http());
  EXPECT_EQ(a.device_token(), "a");
  EXPECT_FALSE(b.device_token());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(run_sync(base.send_heartbeat(device())));
    ASSERT_TRUE(run_sync(a.claim()));
    ASSERT_TRUE(run_sync(b.open_pairing_session()));
  }
  // 10 rounds of 3 calls, all on one connection.
  EXPECT_EQ(server_.requests().size(), 30u);
  EXPECT_EQ(server_.connections(), 1u);
  auto separate = client();
  // A client from a new create call has its own HTTP client and opens its own connection.
  EXPECT_NE(separate.http(), base.http());
  ASSERT_TRUE(run_sync(separate.claim()));
  EXPECT_EQ(server_.connections(), 2u);
}

TEST_F(ApiClientTest, AFoldedFirstHeaderLineTwiceOnOneClient) {
  // A first header line that starts with a tab and holds a colon, after an ordinary answer and
  // again and again on one client (and one connection): a transfer handle of this libcurl
  // reused from an earlier transfer reads freed header memory on such an answer.
  const TestHttpReply folded{"HTTP/1.1 200 OK\r\n\tX-Folded: a:b\r\nContent-Type: application/json\r\n"
                             "Content-Length: 12\r\n\r\n{\"queued\":3}",
                             0, "", false};
  // One client for the whole test, so every answer below arrives on the same client.
  auto api = client("tok");
  // Each round alternates an ordinary claim with the folded answer, and the claim must succeed
  // each time.
  for (int i = 0; i < 3; ++i) {
    answer_with(valid_answer);
    ASSERT_TRUE(run_sync(api.claim()));
    answer_with(folded);
    auto r = run_sync(api.send_heartbeat(device()));  // how this libcurl reads the line is its own business
    if (r) {
      // queued is checked only if the folded answer was accepted at all.
      EXPECT_EQ(r->queued, 3u);
    }
  }
  answer_with(valid_answer);
  // After the last folded answer, the client must still work.
  EXPECT_TRUE(run_sync(api.claim()));
}

// 64 coroutines on four threads share one client, and every call must succeed.
TEST_F(ApiClientTest, ConcurrentCallsFromManyThreadsAllComplete) {
  auto api = client("tok");
  asio::thread_pool pool(4);
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          // Each coroutine uses its own job id, so the requests are distinguishable.
          auto r = co_await api.job_status("j" + std::to_string(i), "c", "printing", Json::object());
          if (r) ++ok;
        },
        asio::detached);
  }
  // join returns once every spawned coroutine has finished.
  pool.join();
  EXPECT_EQ(ok.load(), 64);
  // The client may open several connections under concurrency, but never more than one per call.
  EXPECT_LE(server_.connections(), 64u);
}

TEST_F(ApiClientTest, CancelledCallEndsAsNetworkError) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The handler holds the server's thread until release, so the call cannot end with an answer.
  answer_with([&](const TestHttpRequest&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return http_reply(200, "{}");
  });
  auto api = client();
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<ApiResult<Json>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await api.request_value(Method::Get, "/slow", std::nullopt, std::nullopt));
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Emit once the request has reached the server.
  std::thread watcher([&] {
    while (server_.requests().empty()) std::this_thread::yield();
    // The signal is emitted from inside io, the thread the coroutine runs on, rather than from the
    // watcher thread.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  // run returns only after the cancelled coroutine has stored its result, with the server still
  // holding its answer back.
  io.run();
  watcher.join();
  {
    std::lock_guard lock(m);
    // Lets the server thread's blocked handler return, so the server can be torn down with the
    // fixture.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // Cancellation reports as a Network error with the fixed text "operation cancelled".
  EXPECT_EQ(result->error(), ApiError(ApiError::Network{"operation cancelled"}));
}

TEST_F(ApiClientTest, AWaitingCallLeavesTheRuntimeThreadFree) {
  // One io_context thread: a call whose answer is held back must not stop a second call on
  // the same client from completing first.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Only "/slow" waits, and it waits for the "/fast" coroutine to open the gate. If the client
  // blocked the thread while waiting, "/fast" could never run and the test would hang.
  answer_with([&](const TestHttpRequest& r) {
    if (r.target.ends_with("/slow")) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    }
    return http_reply(200, R"({"done":true})");
  });
  auto api = client("tok");
  asio::io_context io;
  std::vector<std::string> finished;
  // "/slow" is spawned first, so it is the first to start waiting.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await api.request_value(Method::Get, "/slow", std::nullopt, std::nullopt);
        finished.push_back(r ? "slow" : "slow failed");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await api.request_value(Method::Get, "/fast", std::nullopt, std::nullopt);
        finished.push_back(r ? "fast" : "fast failed");
        {
          std::lock_guard lock(m);
          release = true;
        }
        cv.notify_all();
      },
      asio::detached);
  io.run();
  // "/fast" finishes first even though it started second.
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
}

// Each entry under /proc/self/task is one thread of this process (Linux only).
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A call still in flight when its caller's context is destroyed (the agent quitting during a
// call) is dropped with the context, as the context's own operations are: the waiting
// coroutine is destroyed, never resumed, and nothing reaches into the freed context afterwards
// (the sanitizer build reports it). Both ends: the answer arrives after the context has gone,
// or the client goes before any answer.
TEST_F(ApiClientTest, ACallOutlivingItsCallersContextIsDroppedWithIt) {
  // Both orders are tried: the answer is let out before the client is destroyed, or after.
  for (const bool answer_first : {true, false}) {
    SCOPED_TRACE(answer_first ? "the answer arrives" : "the client goes first");
    // Shared with the server's thread, which may still be answering when this round ends.
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // The lambda copies the shared_ptr, so the handler keeps the gate alive on its own.
    answer_with([gate](const TestHttpRequest&) {
      std::unique_lock lock(gate->m);
      gate->cv.wait(lock, [&] { return gate->open; });
      return http_reply(200, "{}");
    });
    const std::size_t before = server_.requests().size();
    // Optional, so the client can be destroyed at a chosen moment.
    std::optional<ApiClient> api = client();
    // On the heap, so the context can be destroyed while the call is still in flight.
    auto io = std::make_unique<asio::io_context>();
    bool resumed = false;
    // The only owner moves into the coroutine's captures and then into its frame. frame_alive
    // expires only when that frame has been destroyed.
    auto in_frame = std::make_shared<int>(0);
    std::weak_ptr<int> frame_alive = in_frame;
    asio::co_spawn(
        *io,
        [&, held = std::move(in_frame)]() -> asio::awaitable<void> {
          auto keep = held;
          (void)co_await api->request_value(Method::Get, "/slow", std::nullopt, std::nullopt);
          resumed = true;
        },
        asio::detached);
    while (server_.requests().size() == before) io->run_one();
    io.reset();
    // Destroying the context destroyed the suspended coroutine's frame.
    EXPECT_TRUE(frame_alive.expired());  // destroyed with the context, not kept

    auto let_the_answer_go = [&] {
      {
        std::lock_guard lock(gate->m);
        gate->open = true;
      }
      gate->cv.notify_all();
    };
    if (answer_first) {
      let_the_answer_go();
      api.reset();
    } else {
      api.reset();
      let_the_answer_go();
    }
    EXPECT_FALSE(resumed);
    // Restores the default answer, since the gated handler has done its job for this round.
    answer_with(valid_answer);
  }
}

TEST_F(ApiClientTest, CallsRunOnTheCallersThreadAndAnIdleClientArmsNothing) {
  // The client owns no thread: while a call waits for its answer the process has only the
  // server's thread for the connection more than before. Once the answer is in, nothing of the
  // client's is left armed on the runtime (it runs out of work at once), so an idle agent is
  // not woken; and the next call, on another runtime, still gets through.
  auto api = client("tok");
  // Counted before the call, so the count taken inside the handler can be compared with it.
  const std::size_t before = threads_of_this_process();
  std::atomic<std::size_t> during{0};
  // Counts threads while the call is waiting for this answer.
  answer_with([&](const TestHttpRequest& r) {
    during = threads_of_this_process();
    return valid_answer(r);
  });
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await api.claim();
        EXPECT_TRUE(r);
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
  io.poll();
  // stopped after poll means nothing of the call is left pending on this runtime.
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(during.load(), before + 1);
  // run_sync uses another runtime, and the same client must still work there.
  EXPECT_TRUE(run_sync(api.claim()));
}

TEST(ApiClientNetwork, FailuresBeforeAnAnswerAreNetworkErrors) {
  std::string closed_url;
  {
    // Leaving the scope destroys the server, so its address is no longer served.
    TestHttpServer gone([](const TestHttpRequest&) { return http_reply(200, "{}"); });
    closed_url = gone.url();
  }
  TestHttpServer drops([](const TestHttpRequest&) { return TestHttpReply{"", 0, "", true}; });
  TestHttpServer garbage([](const TestHttpRequest&) { return TestHttpReply{"NOT HTTP AT ALL\r\n\r\n", 0, "", true}; });
  // Covers an address no longer served, a server that closes without a byte, a host containing a
  // space, an unsupported scheme and a URL with no scheme.
  const std::string urls[] = {closed_url, drops.url(), "http://exa mple.test", "ftp://127.0.0.1", "no scheme"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = run_sync(ApiClient::create({url, "k"}).request_value(Method::Get, "/x", std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    const auto* network = r.error().get_if<ApiError::Network>();
    ASSERT_NE(network, nullptr) << r.error();
    EXPECT_FALSE(network->text.empty());
    // to_string is the fixed prefix followed by the error's own text.
    EXPECT_EQ(r.error().to_string(), "bağlantı hatası: " + network->text);
  }
}

// Only a final answer whose head has ended is an answer: an interim 1xx answer, or a status
// line and a header, followed by the end of the connection, is a failure before the answer.
// A 401 on a client holding a device token would otherwise revoke the account, and a 200 would
// count a call as delivered.
TEST(ApiClientNetwork, AnInterimAnswerOrAnUnfinishedHeadIsNoAnswer) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each reply ends before any final answer's head is complete.
  const Case cases[] = {
      {"103 then close", "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"},
      {"102 then close", "HTTP/1.1 102 Processing\r\n\r\n"},
      {"100 then a cut 200 head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
      {"200 head cut", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
      {"401 head cut", "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"},
      {"500 status line only", "HTTP/1.1 500 Oops\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, which sends the bytes and then closes the connection.
    TestHttpServer server([&](const TestHttpRequest&) { return TestHttpReply{c.bytes, 0, "", true}; });
    // The client holds a device token, the case in which a 401 would otherwise mean Revoked.
    auto r = run_sync(ApiClient::create({server.url(), "k"}, "device-token")
                          .request_value(Method::Post, "/offline", std::nullopt, Json::object()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<ApiError::Network>()) << r.error();
  }
}

// The same when the head stops half way and the connection stays open: the time limit passes
// before the answer, not in its body.
TEST(HttpClientHead, AHeadThatStopsHalfWayEndsAtTheTimeLimitWithoutAStatus) {
  // One head whose header block never ends, and one interim answer with nothing after it.
  const std::string heads[] = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
                               "HTTP/1.1 103 Early Hints\r\n\r\n"};
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    // false keeps the connection open after the bytes, so only the time limit can end the
    // transfer.
    TestHttpServer server([&](const TestHttpRequest&) { return TestHttpReply{head, 0, "", false}; });
    // The HttpClient is used directly, so the raw outcome can be checked.
    auto http = HttpClient::create();
    HttpTransfer transfer;
    transfer.url = server.url("/x");
    // A short limit keeps the test quick; 300 ms is enough for a local server to send its bytes.
    transfer.time_limit = std::chrono::milliseconds(300);
    transfer.max_body_bytes = 1024;
    asio::io_context io;
    std::optional<HttpOutcome> outcome;
    // The completion handler is bound to io, so it runs inside io.run and outcome is set when run
    // returns.
    http->async_run(std::move(transfer),
                    asio::bind_executor(io, [&](HttpOutcome o) { outcome.emplace(std::move(o)); }));
    io.run();
    ASSERT_TRUE(outcome);
    // Status 0 means no final answer was recognised; the outcome carries an error and no body.
    EXPECT_EQ(outcome->status, 0);
    EXPECT_TRUE(outcome->error);
    EXPECT_FALSE(outcome->body);
  }
}

// A TLS connection succeeds only when the certificate chains to a root the client trusts and names
// the host it connected to, here the IP 127.0.0.1.
TEST(ApiClientTls, OnlyTrustedCertificatesForTheRightHostAreAccepted) {
  auto authority = kelvra_test::TestCertificate::authority("Kelvra Test Root");
  struct Case {
    std::string name;
    kelvra_test::TestCertificate server_certificate;
    bool trust_test_authority;
    bool accepted;
  };
  const Case cases[] = {
      {"issued by a trusted test root", kelvra_test::TestCertificate::issued_by(authority, "IP:127.0.0.1"), true,
       true},
      {"built-in roots only", kelvra_test::TestCertificate::issued_by(authority, "IP:127.0.0.1"), false, false},
      {"self-signed", kelvra_test::TestCertificate::self_signed("IP:127.0.0.1"), true, false},
      {"other host name", kelvra_test::TestCertificate::issued_by(authority, "DNS:other.test"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvra_test::TestTlsContext tls(c.server_certificate);
    TestHttpServer server([](const TestHttpRequest&) { return http_reply(200, R"({"queued":2})"); }, tls.get());
    HttpClientOptions options;
    // The test root is trusted only through extra_root_certificates; without it the client trusts
    // only its built-in roots.
    if (c.trust_test_authority) options.extra_root_certificates = authority.pem();
    auto api = ApiClient::create_with_options({server.url(), "k"}, "tok", options);
    auto r = run_sync(api.send_heartbeat(device()));
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->queued, 2u);
      // A request reaches the server's log only after the handshake succeeds.
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<ApiError::Network>()) << r.error();
      // A refused certificate ends the connection before any request is read, so the server logs
      // nothing.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
}  // namespace kelvra_core::api
