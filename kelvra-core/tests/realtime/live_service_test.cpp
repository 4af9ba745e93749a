// The session and supervisor over real sockets against the fake Kelvra service, plain and
// TLS. Real I/O runs in real time; the session's timers stay virtual and are moved by hand.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_service_process.hpp"
#include "kelvra/core/realtime/protocol.hpp"
#include "kelvra/core/realtime/session.hpp"
#include "kelvra/core/realtime/supervisor.hpp"
#include "kelvra/core/realtime/websocket_client.hpp"
#include "run_session.hpp"
#include "test_printers.hpp"
#include "virtual_runtime.hpp"
#include "log_capture.hpp"

namespace kelvra_core::realtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
using kelvra_test::FakeServiceProcess;

using testing::run_session;

// One session (or supervisor) against a live server.
struct Live {
  explicit Live(std::shared_ptr<Connector> connector_in) : connector(std::move(connector_in)) {
    auto [tx, rx] = util::make_channel<RealtimeEvent>(32);
    tx_ = std::move(tx);
    events.emplace(std::move(rx));
  }

  void start_session(api::RealtimeConfig config) {
    rt.spawn(run_session(std::move(config), tx_, RealtimeEnv{connector, clock, {}}, &result));
    tx_ = {};
  }

  // Runs real I/O and what it wakes until `pred` holds; false after 20 s of real time.
  bool run_until(const std::function<bool()>& pred) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    auto& io = rt.io_context();
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(20ms);
    }
    return true;
  }

  // Waits for the next event.
  std::optional<RealtimeEvent> next_event() {
    std::optional<RealtimeEvent> got;
    run_until([&] {
      got = events->try_recv();
      return got.has_value() || result.has_value();
    });
    return got;
  }

  SessionError finish() {
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    return result.value_or(SessionError{"still running"});
  }

  util::VirtualRuntime rt;
  std::shared_ptr<util::VirtualClock> clock = rt.clock();
  std::shared_ptr<Connector> connector;
  util::Sender<RealtimeEvent> tx_;
  std::optional<util::Receiver<RealtimeEvent>> events;
  std::optional<SessionError> result;
};

// Polls `pred` (a look at the server's logs, which trail what the client has written).
bool eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool have_fake_service() { return FakeServiceProcess::available(); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TlsFiles {
  std::filesystem::path cert, key;
};

// The fake service's arguments to serve HTTPS with `tls`.
std::vector<std::string> tls_args(const TlsFiles& tls) {
  return {"--tls-cert", tls.cert.string(), "--tls-key", tls.key.string()};
}

// Runs the openssl command; true when it succeeded.
bool run_openssl(const std::string& args) {
  const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A test root and a server certificate it signed, for the given subjectAltName.
struct TestPki {
  explicit TestPki(const std::filesystem::path& dir, const std::string& alt_names) {
    ca_cert = dir / "ca.pem";
    ca_key = dir / "ca.key";
    server = {dir / "server.pem", dir / "server.key"};
    const auto csr = dir / "server.csr";
    const auto ext = dir / "server.ext";
    std::ofstream(ext) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n";
    ok = run_openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=Kelvra-Test-Root "
                     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                     "-keyout " + ca_key.string() + " -out " + ca_cert.string()) &&
         run_openssl("req -newkey rsa:2048 -nodes -sha256 -subj /CN=kelvra-test-server -keyout " +
                     server.key.string() + " -out " + csr.string()) &&
         run_openssl("x509 -req -sha256 -days 2 -in " + csr.string() + " -CA " + ca_cert.string() +
                     " -CAkey " + ca_key.string() + " -CAcreateserial -extfile " + ext.string() +
                     " -out " + server.cert.string());
  }
  std::filesystem::path ca_cert, ca_key;
  TlsFiles server;
  bool ok = false;
};

// A paired computer's realtime settings.
api::RealtimeConfig add_computer(const FakeServiceProcess& fake, std::string* computer_id = nullptr) {
  fake.control("POST", "/accounts", {{"email", "a@example.test"}});
  const json computer = fake.control("POST", "/computers", {{"account", "a@example.test"}});
  if (computer_id) *computer_id = computer.at("id").get<std::string>();
  const json& rt = computer.at("realtime");
  return {rt.at("url").get<std::string>(), rt.at("key").get<std::string>(), rt.at("topic").get<std::string>()};
}

// Frames of one kind the server received.
std::vector<std::string> frames_received(const FakeServiceProcess& fake, const std::string& type) {
  std::vector<std::string> out;
  const json frames = fake.control("GET", "/frames");
  for (const json& f : frames.at("frames")) {
    if (f.at("type") == type && f.at("data").is_string()) out.push_back(f.at("data").get<std::string>());
  }
  return out;
}

class LiveService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (have_fake_service()) fake_ = new FakeServiceProcess();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    if (!fake_) GTEST_SKIP() << "no fake service at " << FakeServiceProcess::server_script();
    fake_->control("POST", "/reset");
    config = add_computer(*fake_, &computer_id);
  }

  static FakeServiceProcess* fake_;
  api::RealtimeConfig config;
  std::string computer_id;
};
FakeServiceProcess* LiveService::fake_ = nullptr;

TEST_F(LiveService, JoinsOverTcpAndTurnsBroadcastsIntoEvents) {
  Live live(make_websocket_connector());
  live.start_session(config);
  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));

  fake_->control("POST", "/jobs", {{"computer_id", computer_id}});
  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Jobs{}));
  fake_->control("POST", "/broadcast",
                 {{"computer_id", computer_id}, {"event", "cancel"}, {"payload", {{"job_id", "j-9"}}}});
  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Cancel{"j-9"}));
  fake_->control("POST", "/broadcast",
                 {{"computer_id", computer_id}, {"event", "cancel"}, {"payload", {{"job_id", 9}}}});
  fake_->control("POST", "/computers/" + computer_id + "/revoke");
  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Revoked{}));

  const auto texts = frames_received(*fake_, "text");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], join_message(topic_text(config.topic)));
  EXPECT_EQ(texts[1], heartbeat_message(3));
  const json requests = fake_->control("GET", "/requests?endpoint=realtime").at("requests");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("query"), "apikey=" + config.key + "&vsn=1.0.0");

  // The next tick: a heartbeat "4", answered, and the session goes on.
  live.clock->advance(25s);
  EXPECT_TRUE(live.run_until([&] { return frames_received(*fake_, "text").size() == 3; }));
  EXPECT_EQ(frames_received(*fake_, "text")[2], heartbeat_message(4));
  EXPECT_FALSE(live.result.has_value());
}

TEST_F(LiveService, PingIsAnsweredWithItsPayloadAndOtherFramesChangeNothing) {
  Live live(make_websocket_connector());
  live.start_session(config);
  ASSERT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
  fake_->control("POST", "/realtime/send", {{"kind", "binary"}, {"data", "bin"}});
  fake_->control("POST", "/realtime/send",
                 {{"kind", "text"}, {"data", std::string(WebsocketOptions{}.max_message_size, '[')}});
  fake_->control("POST", "/realtime/send", {{"kind", "ping"}, {"data", "are-you-there"}});
  // The client answers the ping on its own and the session once more.
  EXPECT_TRUE(live.run_until([&] { return live.result.has_value() || frames_received(*fake_, "pong").size() == 2; }));
  EXPECT_EQ(frames_received(*fake_, "pong"),
            (std::vector<std::string>{"are-you-there", "are-you-there"}));
  EXPECT_FALSE(live.result.has_value());
  EXPECT_FALSE(live.events->ready());
}

TEST_F(LiveService, ServerFaultsEndTheSessionWithTheirError) {
  struct Case {
    json fault;       // armed before connecting
    json after_join;  // or sent once joined (then nothing else is in flight)
    std::string error;  // empty: any error but the ones of the session's own rules
  };
  const std::vector<Case> cases = {
      {nullptr, {{"kind", "close"}}, "closed"},
      {nullptr, {{"kind", "phx_close"}}, "channel closed by server"},
      // Larger than the client's limit on a message (far above what the channel sends).
      {nullptr, {{"kind", "text"}, {"data", std::string(WebsocketOptions{}.max_message_size + 1, 'x')}},
       "The WebSocket message exceeded the locally configured limit"},
      {nullptr, {{"kind", "text"}, {"data", std::string(128 * 1024, '[')}},
       "The WebSocket message exceeded the locally configured limit"},
      {{{"action", "phx_error"}}, nullptr, "channel closed by server"},
      {{{"action", "phx_close"}}, nullptr, "channel closed by server"},
      {{{"status", 401}, {"body", {{"error", "invalid_apikey"}}}}, nullptr,
       "The WebSocket handshake was declined by the remote peer (HTTP status 401)"},
      {{{"status", 503}, {"body_text", "down"}}, nullptr,
       "The WebSocket handshake was declined by the remote peer (HTTP status 503)"},
      {{{"action", "drop"}}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump() + c.after_join.dump());
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["endpoint"] = "realtime";
      fake_->control("POST", "/faults", fault);
    }
    Live live(make_websocket_connector());
    live.start_session(config);
    if (!c.after_join.is_null()) {
      ASSERT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
      fake_->control("POST", "/realtime/send", c.after_join);
    }
    const SessionError error = live.finish();
    if (c.error.empty()) {
      EXPECT_FALSE(error.message.empty());
      EXPECT_NE(error.message, "no reply from realtime server");
    } else {
      EXPECT_EQ(error.message, c.error);
    }
  }
}

TEST_F(LiveService, SilentServerEndsTheSessionByTheTickRules) {
  for (const std::string action : {"silence", "no_join_reply"}) {
    SCOPED_TRACE(action);
    fake_->control("POST", "/faults", {{"endpoint", "realtime"}, {"action", action}});
    Live live(make_websocket_connector());
    live.start_session(config);
    // The session waits for its next tick, its write of this tick done (a write in flight has
    // a time limit of its own, due earlier).
    const auto waits_for_next_tick = [&] {
      return live.clock->sleeper_count() == 1 && live.clock->next_deadline() == live.clock->now() + 25s;
    };
    // Join and the first heartbeat have gone out.
    ASSERT_TRUE(live.run_until([&] {
      return frames_received(*fake_, "text").size() >= 2 && (action == "no_join_reply" || live.events->ready()) &&
             waits_for_next_tick();
    }));
    const bool joined = action == "silence";
    for (int tick = 1; tick <= 3 && !live.result; ++tick) {
      live.clock->advance(25s);
      live.run_until([&] { return live.result.has_value() || waits_for_next_tick(); });
    }
    EXPECT_EQ(live.finish(), SessionError{"no reply from realtime server"});
    // Joined: ends at the 75 s tick after heartbeats 3, 4 and 5; never joined: at the 25 s
    // tick after heartbeat 3.
    const std::size_t expected = joined ? 4 : 2;
    EXPECT_TRUE(eventually([&] { return frames_received(*fake_, "text").size() >= expected; }));
    EXPECT_EQ(frames_received(*fake_, "text").size(), expected);
    fake_->control("DELETE", "/requests");
  }
}

// A server that stops reading its socket while the client owes it pongs: the client's writes
// stop being taken, and the session ends at its write limit instead of waiting for good.
TEST_F(LiveService, AServerThatStopsReadingEndsTheSessionAtTheWriteLimit) {
  Live live(make_websocket_connector());
  live.start_session(config);
  ASSERT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
  fake_->control("POST", "/realtime/send", {{"kind", "deaf"}, {"data", 40000}});
  // Real I/O runs; whenever it falls quiet, virtual time moves on a second.
  const auto start = live.clock->now();
  // (The pongs of 40,000 pings take the client about 20 s in the sanitizer build.)
  const auto limit = std::chrono::steady_clock::now() + 180s;
  auto& io = live.rt.io_context();
  while (!live.result && std::chrono::steady_clock::now() < limit) {
    if (io.stopped()) io.restart();
    if (io.run_one_for(20ms) == 0) live.clock->advance(1s);
  }
  ASSERT_TRUE(live.result.has_value());
  EXPECT_EQ(*live.result, SessionError{kErrorWriteTimedOut});
  EXPECT_LT(live.clock->now() - start, kSilenceLimit);
}

// Threads of this process still carrying the program's own name: those nobody named, such
// as Asio's resolver thread (the pool's threads are named).
std::size_t unnamed_threads() {
  const std::string own = read_file("/proc/self/comm");
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_file(task.path() / "comm") == own) ++n;
  }
  return n;
}

TEST_F(LiveService, HostNamesAreLookedUpOnThePoolWithoutAResolverThread) {
  auto pool = std::make_shared<util::BlockingPool>();
  const std::size_t before = unnamed_threads();
  Live live(make_websocket_connector(pool));
  auto by_name = config;
  const auto at = by_name.url.find("127.0.0.1");
  ASSERT_NE(at, std::string::npos) << by_name.url;
  by_name.url.replace(at, 9, "localhost");
  live.start_session(by_name);
  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
  EXPECT_EQ(unnamed_threads(), before);
}

TEST_F(LiveService, SupervisorCarriesOnAfterTheServerClosesAndReportsEachEnd) {
  util::log::Capture log;
  Live live(make_websocket_connector());
  bool done = false;
  auto [tx, rx] = util::make_channel<RealtimeEvent>(32);
  live.events.emplace(std::move(rx));
  live.rt.spawn([](api::RealtimeConfig config, util::Sender<RealtimeEvent> tx, RealtimeEnv env,
                   bool* done) -> awaitable<void> {
    co_await realtime_supervisor(std::move(config), std::move(tx), std::move(env),
                                 [] { return std::uint64_t{0}; });
    *done = true;
  }(config, std::move(tx), RealtimeEnv{live.connector, live.clock, {}}, &done));

  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
  fake_->control("POST", "/realtime/send", {{"kind", "close"}});
  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Disconnected{}));
  EXPECT_EQ(log.count(util::log::Level::Warn, "kelvra_core::realtime", "realtime: closed"), 1u);
  live.clock->advance(1s);
  EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
  live.events.reset();  // the listener goes: the next send fails and the supervisor ends
  fake_->control("POST", "/jobs", {{"computer_id", computer_id}});
  EXPECT_TRUE(live.run_until([&] { return done; }));
  EXPECT_EQ(log.count(util::log::Level::Warn, "kelvra_core::realtime", "realtime: realtime event channel closed"), 1u);
}

// TLS: the fake service with certificates made for the test.
class LiveTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_fake_service()) GTEST_SKIP() << "no fake service at " << FakeServiceProcess::server_script();
  }
  kelvra_test::TempDir dir;
};

TEST_F(LiveTls, TrustedRootJoinsAndSelfSignedOrUnknownRootsAreRefused) {
  // A self-signed server certificate for 127.0.0.1.
  const TlsFiles self{dir / "self.pem", dir / "self.key"};
  ASSERT_TRUE(run_openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + self.key.string() +
                          " -out " + self.cert.string()));
  FakeServiceProcess fake(tls_args(self));
  const api::RealtimeConfig config = add_computer(fake);
  ASSERT_TRUE(config.url.starts_with("https://"));

  {  // Built-in roots only: refused.
    Live live(make_websocket_connector());
    live.start_session(config);
    const SessionError error = live.finish();
    EXPECT_NE(error.message.find("certificate verify failed"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find("self-signed"), std::string::npos) << error.message;
  }
  {  // Trusted through the test seam: joins over wss and reads broadcasts.
    WebsocketOptions options;
    options.extra_roots_pem.push_back(read_file(self.cert));
    Live live(make_websocket_connector(options));
    live.start_session(config);
    EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
    fake.control("POST", "/broadcast",
                 {{"computer_id", config.topic.substr(6)}, {"event", "jobs"}, {"payload", json::object()}});
    EXPECT_EQ(live.next_event(), std::optional<RealtimeEvent>(RealtimeEvent::Jobs{}));
  }
}

TEST_F(LiveTls, CertificateMustNameTheHostConnectedTo) {
  const TestPki pki(dir.path(), "DNS:localhost");
  ASSERT_TRUE(pki.ok);
  FakeServiceProcess fake(tls_args(pki.server));
  WebsocketOptions options;
  options.extra_roots_pem.push_back(read_file(pki.ca_cert));
  const auto connector = make_websocket_connector(options);
  const std::string key = "k";
  {  // By address: the certificate names only "localhost".
    Live live(connector);
    live.start_session({fake.base_url("127.0.0.1"), key, "agent:x"});
    const SessionError error = live.finish();
    EXPECT_NE(error.message.find("certificate verify failed"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find("mismatch"), std::string::npos) << error.message;
  }
  {  // By name: the chain up to the test root and the name check pass; the server then refuses
     // the key in the handshake, which shows the TLS part succeeded.
    Live live(connector);
    live.start_session({fake.base_url("localhost"), key, "agent:x"});
    EXPECT_EQ(live.finish().message,
              "The WebSocket handshake was declined by the remote peer (HTTP status 401)");
  }
}

}  // namespace
}  // namespace kelvra_core::realtime
