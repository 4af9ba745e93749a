// The agent's shared state: building and serialising the window state for 10 accounts with
// 200 printers, and starting stored accounts to their first heartbeat against the fake
// service (1 account beside 10, which start in parallel).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_app_handle.hpp"
#include "fake_service_process.hpp"
#include "kelvra/agent/state/accounts.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "temp_dir.hpp"

namespace {

namespace api = kelvra_core::api;
namespace engine = kelvra_core::engine;
namespace printing = kelvra_core::printing;
namespace state = kelvra_agent::state;
namespace util = kelvra_core::util;

// Builds the core's shared parts under a scratch root, creating only the data directory. The
// device info is fixed and the keychain is turned off, so every run starts from the same inputs.
state::SharedParts parts_for(const std::filesystem::path& root, api::BackendConfig config) {
  state::SharedParts parts;
  parts.data_dir = root / "data";
  parts.spool_dir = root / "spool";
  std::filesystem::create_directories(parts.data_dir);
  parts.backend_config = std::move(config);
  parts.device_info = api::DeviceInfo{"linux", "bench", "Linux 12", "0.2.3", "bench-install", std::nullopt};
  parts.use_keychain = false;
  return parts;
}

// Fills the view with 10 accounts of 20 printers each, which is 200 printers. Printers 0, 5, 10
// and 15 of each account carry a toner_low warning, giving 40 alerts, and each account has one
// active job. Only building and serialising the UI state is timed.
void BM_UiStateBuildAndSerialize(benchmark::State& st) {
  kelvra_test::TempDir dir;
  state::AgentCore core(parts_for(dir.path(), {"https://service.example", "anon"}));
  auto shared = core.shared();
  kelvra_test::FakeAppHandle app;
  {
    // The view is filled once under view_mutex before the timed loop, so the setup cost never
    // reaches the measurement.
    std::lock_guard lock(shared->view_mutex);
    for (int a = 0; a < 10; ++a) {
      engine::EngineStatus status;
      status.connected = true;
      for (int p = 0; p < 20; ++p) {
        printing::Printer printer;
        printer.name = "Printer-" + std::to_string(a) + "-" + std::to_string(p);
        printer.model = "Model " + std::to_string(p);
        printer.state = printing::PrinterState::Idle;
        if (p % 5 == 0) printer.alerts.push_back({"toner_low", printing::AlertSeverity::Warning});
        status.printers.push_back(std::move(printer));
      }
      status.active_jobs.push_back(engine::ActiveJob{"job-" + std::to_string(a), "Printer-0-0", "printing", "Report"});
      // The entry keeps only the sending half of a channel with capacity 1. The receiving half
      // goes out of scope at the end of the iteration.
      auto [tx, rx] = util::make_channel<engine::EngineCommand>(1);
      // The final field is a + 1, so the entries are numbered 1 to 10.
      shared->view.accounts.push_back(state::AccountEntry{"computer-" + std::to_string(a), "PC", {}, "token",
                                                          "user@example.com", std::move(status),
                                                          {"member@example.com"}, tx, static_cast<std::uint64_t>(a + 1)});
    }
  }
  // Every iteration serialises the same view, so the size kept from the last iteration stands for
  // all of them.
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string json = state::serialize_ui_state(state::build_ui_state(*shared, app));
    bytes = json.size();
    // Keeps the compiler from discarding the built string, and with it the work that produced it.
    benchmark::DoNotOptimize(json);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UiStateBuildAndSerialize)->Unit(benchmark::kMicrosecond);

// Counts heartbeats that the service answered, around the real client.
class CountingApi final : public api::AgentApi {
 public:
  CountingApi(std::shared_ptr<api::AgentApi> inner, std::function<void()> on_heartbeat)
      : inner_(std::move(inner)), on_heartbeat_(std::move(on_heartbeat)) {}
  // Passes the inner reply back unchanged. The callback fires only when the service answered
  // successfully, so failed heartbeats are not counted.
  boost::asio::awaitable<api::ApiResult<api::HeartbeatReply>> send_heartbeat(api::DeviceInfo device) override {
    auto reply = co_await inner_->send_heartbeat(std::move(device));
    if (reply.ok()) on_heartbeat_();
    co_return reply;
  }
  // Every other operation forwards straight to the wrapped client, so only heartbeats are
  // observed.
  boost::asio::awaitable<api::ApiStatus> go_offline(std::string r) override { return inner_->go_offline(std::move(r)); }
  boost::asio::awaitable<api::ApiStatus> send_printers(std::vector<printing::Printer> p) override {
    return inner_->send_printers(std::move(p));
  }
  boost::asio::awaitable<api::ApiResult<std::optional<api::ClaimedJob>>> claim() override { return inner_->claim(); }
  boost::asio::awaitable<api::ApiResult<api::ClaimedJob>> job_download(std::string id, std::string t) override {
    return inner_->job_download(std::move(id), std::move(t));
  }
  boost::asio::awaitable<api::ApiResult<api::JobAck>> job_status(std::string id, std::string t, std::string s,
                                                                 nlohmann::json d) override {
    return inner_->job_status(std::move(id), std::move(t), std::move(s), std::move(d));
  }
  boost::asio::awaitable<api::ApiStatus> job_release(std::string id, std::string t, std::string r) override {
    return inner_->job_release(std::move(id), std::move(t), std::move(r));
  }
  boost::asio::awaitable<api::ApiResult<std::vector<api::InflightJob>>> jobs_inflight() override {
    return inner_->jobs_inflight();
  }
  boost::asio::awaitable<api::ApiResult<api::DownloadedFile>> download_file(
      std::string url, std::filesystem::path to, std::shared_ptr<util::BlockingPool> blocking) override {
    return inner_->download_file(std::move(url), std::move(to), std::move(blocking));
  }
  boost::asio::awaitable<void> send_log(std::string l, std::string c, std::string m,
                                        std::optional<std::string> j) override {
    return inner_->send_log(std::move(l), std::move(c), std::move(m), std::move(j));
  }

 private:
  std::shared_ptr<api::AgentApi> inner_;
  // Runs on the core's runtime thread, not the benchmark thread, which is why the benchmark's
  // callback takes a mutex.
  std::function<void()> on_heartbeat_;
};

// From start_agent_tasks until every one of N stored accounts has had its first heartbeat
// answered (a new agent core, fresh HTTP clients and engines each time).
void BM_StartAccountsToFirstHeartbeat(benchmark::State& st) {
  // Either 1 or 10, from the Arg values below. Values above 10 would run past the 10 prepared
  // registrations.
  const int n = static_cast<int>(st.range(0));
  // Static, so one fake service process serves every iteration and both arguments.
  static kelvra_test::FakeServiceProcess fake;
  // Registers 10 accounts, each with one computer, through the fake's control endpoint, once per
  // process. Each Registration is built from the id, realtime settings and device token in the
  // fake's reply.
  static std::vector<state::Registration> accounts = [] {
    std::vector<state::Registration> out;
    for (int i = 0; i < 10; ++i) {
      const std::string email = "bench" + std::to_string(i) + "@example.test";
      fake.control("POST", "/accounts", {{"email", email}});
      auto c = fake.control("POST", "/computers", {{"account", email}});
      out.push_back(state::Registration{c["id"], "PC", {c["realtime"]["url"], c["realtime"]["key"], c["realtime"]["topic"]},
                                        std::nullopt, c["device_token"]});
    }
    return out;
  }();

  for (auto _ : st) {
    // Timing is paused for the scratch directory, the core's construction and start, so only the
    // path from start_agent_tasks is measured.
    st.PauseTiming();
    kelvra_test::TempDir dir;
    std::mutex mutex;
    std::condition_variable cv;
    int beats = 0;
    auto parts = parts_for(dir.path(), {fake.base_url(), fake.anon_key()});
    // Captures the local mutex, condition variable and counter by reference. The core must
    // therefore be stopped before they go out of scope at the end of the iteration.
    auto on_heartbeat = [&] {
      std::lock_guard lock(mutex);
      ++beats;
      cv.notify_all();
    };
    // Each account's real client is wrapped so its answered heartbeats reach on_heartbeat.
    parts.services.connect = [on_heartbeat](const api::BackendConfig& config, std::string token) {
      auto client = state::connect_account(config, std::move(token));
      client.agent = std::make_shared<CountingApi>(std::move(client.agent), on_heartbeat);
      return client;
    };
    state::AgentCore core(std::move(parts));  // one runtime thread, as the agent runs
    auto app = std::make_shared<kelvra_test::FakeAppHandle>();
    // Queues the first n stored registrations as pending accounts before the core starts.
    core.shared()->pending_accounts.assign(accounts.begin(), accounts.begin() + n);
    core.start();
    st.ResumeTiming();

    state::start_agent_tasks(core.shared(), app);
    std::unique_lock lock(mutex);
    // Waits until the total count of answered heartbeats reaches n. Heartbeats are counted
    // together, not per account.
    cv.wait(lock, [&] { return beats >= n; });
    lock.unlock();

    st.PauseTiming();
    // Stopping is excluded from timing but runs within the iteration, before the captured locals
    // are destroyed.
    core.stop();
    st.ResumeTiming();
  }
}
// Real time is used because the work runs on the core's threads. The iteration count is fixed at
// 10 because each iteration starts a whole core.
BENCHMARK(BM_StartAccountsToFirstHeartbeat)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
