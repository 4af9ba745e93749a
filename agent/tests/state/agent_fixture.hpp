/*
 * Builds an AgentCore for tests whose accounts, print backend and realtime channel come from
 * in-process fakes that record what they are asked. The constructor fills SharedParts with the
 * virtual runtime's executor and clock, a two-thread blocking pool and factory callbacks. When the
 * core connects a token, the connect callback makes a FakeAccountService, applies any session
 * result or delays set for that token in the fixture's maps, and keeps it in `services`. Realtime
 * connections only store their config and event sender, so a test pushes events itself. Helpers
 * read the services back by token and the account view under its mutex.
 */
#pragma once
// The agent's state on the virtual runtime: an agent core whose accounts reach in-process fakes
// of the service (session, unpair and the engine's calls), the spooler and the realtime
// channel, with a recording application handle as its front end. Real files in a temporary
// data folder.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_agent_api.hpp"
#include "fake_app_handle.hpp"
#include "fake_print_backend.hpp"
#include "kelvra/agent/state/accounts.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "virtual_runtime.hpp"
#include "temp_dir.hpp"

namespace kelvra_agent::state::testing {

namespace api = kelvra_core::api;
namespace engine = kelvra_core::engine;
namespace util = kelvra_core::util;
namespace realtime = kelvra_core::realtime;
using kelvra_core::engine::testing::FakeAgentApi;
using kelvra_core::engine::testing::FakePrintBackend;

// The default reply of every fake service: the name and email go into the computer and account
// JSON objects, while the realtime settings and a 60-second heartbeat are fixed.
inline api::SessionInfo session_info(std::string name = "Desk", std::string email = "owner@example.com") {
  api::SessionInfo s;
  s.computer = {{"name", name}};
  s.account = {{"email", email}};
  s.realtime = {"wss://realtime.example", "rt-key", "topic-x"};
  s.heartbeat_seconds = 60;
  return s;
}

// Answers the core's session and unpair calls for one token and counts each call; the session
// reply comes from a replaceable function, and unpair ends in an error in every case.
class FakeAccountService final : public api::SessionApi {
 public:
  FakeAccountService(std::shared_ptr<util::Clock> clock, std::string token)
      : token(std::move(token)), api(std::make_shared<FakeAgentApi>(clock)), clock_(std::move(clock)) {}

  // Posting to its own executor first makes the call suspend and resume later rather than finish
  // inline; a nonzero session_delay then waits on the injected clock. The counter rises only after
  // the delay, so a test looking during the delay still sees the old count.
  boost::asio::awaitable<api::ApiResult<api::SessionInfo>> fetch_session() const override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (session_delay.count() > 0) co_await clock_->sleep_for(session_delay);
    ++sessions;
    co_return session();
  }
  // Same order as fetch_session (yield, optional delay, count), then a Network "offline" error, so
  // an unpair through this fake fails every time.
  boost::asio::awaitable<api::ApiResult<nlohmann::json>> unpair_computer() const override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (unpair_delay.count() > 0) co_await clock_->sleep_for(unpair_delay);
    ++unpairs;
    co_return util::Err(api::ApiError(api::ApiError::Network{"offline"}));
  }

  // The token the core connected with; services_of selects by it.
  const std::string token;
  std::shared_ptr<FakeAgentApi> api;
  // The connect callback replaces this when the fixture's sessions map has an entry for the token;
  // otherwise the reply is session_info() with its defaults.
  std::function<api::ApiResult<api::SessionInfo>()> session = [] { return api::ApiResult<api::SessionInfo>(session_info()); };
  util::Clock::duration session_delay{};
  util::Clock::duration unpair_delay{};
  // Mutable so the const overrides can count.
  mutable std::atomic<int> sessions{0};
  mutable std::atomic<int> unpairs{0};

 private:
  std::shared_ptr<util::Clock> clock_;
};

// A Secret Service stand-in: one map, or every call failing.
class FakeSecretStore final : public platform::SecretStore {
 public:
  // Each call first logs its thread, so failing calls appear in callers too; with available false
  // it fails with "no secret service", otherwise an unknown account gives "no such item".
  util::Result<std::string, std::string> read(std::string_view account) override {
    std::lock_guard lock(mutex);
    callers.push_back(std::this_thread::get_id());
    if (!available) return util::Err(std::string("no secret service"));
    auto it = items.find(std::string(account));
    if (it == items.end()) return util::Err(std::string("no such item"));
    return it->second;
  }
  util::Status<std::string> write(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex);
    callers.push_back(std::this_thread::get_id());
    if (!available) return util::Err(std::string("no secret service"));
    items[std::string(account)] = std::string(secret);
    return util::Unit{};
  }
  // removals rises before the availability check, so it counts every attempt, including those that
  // fail.
  util::Status<std::string> remove(std::string_view account) override {
    std::lock_guard lock(mutex);
    callers.push_back(std::this_thread::get_id());
    ++removals;
    if (!available) return util::Err(std::string("no secret service"));
    if (items.erase(std::string(account)) == 0) return util::Err(std::string("no such item"));
    return util::Unit{};
  }
  // Guards every field below; a test reading items or callers while the core runs should lock it
  // as well.
  std::mutex mutex;
  // Set to false to make every read, write and remove fail.
  bool available = true;
  std::map<std::string, std::string> items;
  int removals = 0;
  std::vector<std::thread::id> callers;  // the thread of every call, oldest first
};

// Records the clock time of each release_sleep_delay call so a test can check when the core
// released it.
class FakePowerObserver final : public platform::PowerObserver {
 public:
  explicit FakePowerObserver(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}
  // Times come from the injected clock, so under the virtual runtime they are virtual times.
  void release_sleep_delay() override {
    std::lock_guard lock(mutex);
    releases.push_back(clock_->now());
  }
  std::mutex mutex;
  std::vector<util::Clock::time_point> releases;

 private:
  std::shared_ptr<util::Clock> clock_;
};

// The display name is "PC " + id and the realtime topic "t-" + id; registration("a", "tok") gives
// name "PC a", topic "t-a" and no email.
inline Registration registration(std::string id, std::string token, std::optional<std::string> email = std::nullopt) {
  return Registration{id, "PC " + id, api::RealtimeConfig{"wss://stored", "k", "t-" + id}, std::move(email),
                      std::move(token)};
}

// Binary mode writes the bytes as given and replaces any earlier content; the stream closes at the
// end of the statement, and a failure to open goes unreported.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class AgentFixture {
 public:
  // Without with_secrets, parts.secrets stays null although use_keychain is set; anon_key goes
  // into the backend config.
  explicit AgentFixture(bool with_secrets = false, std::string anon_key = "anon") {
    if (with_secrets) secrets = std::make_shared<FakeSecretStore>();
    backend = std::make_shared<FakePrintBackend>();
    // Created before the core is built so the data folder exists from its start.
    std::filesystem::create_directories(data_dir());
    SharedParts parts;
    parts.data_dir = data_dir();
    parts.spool_dir = dir / "spool";
    parts.backend_config = api::BackendConfig{"https://service.example", std::move(anon_key)};
    parts.device_info = api::DeviceInfo{"linux", "Desk", "Linux 12", "0.2.3", "install-1", std::nullopt};
    parts.use_keychain = true;
    parts.secrets = secrets;
    parts.services.executor = rt.executor();
    parts.services.clock = rt.clock();
    // Blocking jobs run on these two real threads, not on the virtual runtime.
    parts.services.blocking = std::make_shared<util::BlockingPool>(2);
    // The three per-token maps are read without the mutex and only when a service is made, so
    // tests set them before the core connects that token; only the append to services is locked.
    parts.services.connect = [this](const api::BackendConfig&, std::string token) {
      auto service = std::make_shared<FakeAccountService>(rt.clock(), token);
      if (auto it = sessions.find(token); it != sessions.end()) service->session = it->second;
      if (auto it = session_delays.find(token); it != session_delays.end()) service->session_delay = it->second;
      if (auto it = unpair_delays.find(token); it != unpair_delays.end()) service->unpair_delay = it->second;
      std::lock_guard lock(mutex);
      services.push_back(service);
      return AccountClient{service->api, service};
    };
    // Every call hands out the same backend, so all accounts share one FakePrintBackend.
    parts.services.print_backend = [this] { return std::shared_ptr<kelvra_core::printing::PrintBackend>(backend); };
    parts.services.realtime = [this](api::RealtimeConfig config, util::Sender<realtime::RealtimeEvent> events) {
      return keep_realtime(this, std::move(config), std::move(events));
    };
    // The core's own runtime stays idle: every task runs on the virtual one.
    core = std::make_unique<AgentCore>(std::move(parts));
    // Attached before any test step so every call the core makes on the front end reaches the
    // recording handle.
    core->attach(app);
    shared = core->shared();
  }

  // The realtime supervisor's stand-in: the test holds the channel and sends what it likes.
  static boost::asio::awaitable<void> keep_realtime(AgentFixture* self, api::RealtimeConfig config,
                                                    util::Sender<realtime::RealtimeEvent> events) {
    // Holds no channel open: it records the config and sender under the mutex and returns at once,
    // leaving the sender in realtime_senders for the test.
    std::lock_guard lock(self->mutex);
    self->realtime_configs.push_back(std::move(config));
    self->realtime_senders.push_back(std::move(events));
    co_return;
  }

  std::filesystem::path data_dir() const { return dir / "data"; }

  // The services made so far for `token`, oldest first.
  std::vector<std::shared_ptr<FakeAccountService>> services_of(const std::string& token) {
    // The matching services are copied out under the lock, so the result stays valid while more
    // connections are added.
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<FakeAccountService>> out;
    for (auto& s : services) {
      if (s->token == token) out.push_back(s);
    }
    return out;
  }

  // A snapshot of (computer id, generation) pairs in the view's own order, read under the view
  // mutex.
  std::vector<std::pair<std::string, std::uint64_t>> entries() {
    std::lock_guard lock(shared->view_mutex);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& e : shared->view.accounts) out.emplace_back(e.computer_id, e.generation);
    return out;
  }

  // Declared before core, so in reverse destruction order the core goes first while the runtime,
  // temporary folder and fakes it uses outlive it.
  util::VirtualRuntime rt;
  kelvra_test::TempDir dir;
  std::shared_ptr<FakeSecretStore> secrets;
  std::shared_ptr<FakePrintBackend> backend;
  // Per-token overrides, read only when the connect callback makes a service for that token.
  std::map<std::string, std::function<api::ApiResult<api::SessionInfo>()>> sessions;
  std::map<std::string, util::Clock::duration> session_delays;
  std::map<std::string, util::Clock::duration> unpair_delays;
  // Guards services, realtime_configs and realtime_senders.
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeAccountService>> services;
  std::vector<api::RealtimeConfig> realtime_configs;
  std::vector<util::Sender<realtime::RealtimeEvent>> realtime_senders;
  std::shared_ptr<kelvra_test::FakeAppHandle> app = std::make_shared<kelvra_test::FakeAppHandle>();
  std::unique_ptr<AgentCore> core;
  std::shared_ptr<Shared> shared;
};

}  // namespace kelvra_agent::state::testing
