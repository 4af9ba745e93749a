// Two accounts whose hand-overs all hang in a frozen spooler (an `lp` waits up to 15 minutes):
// the blocking pool that journal writes and printer listings of every account use stays free,
// heartbeats and printer reports go on, and every job finishes once the spooler thaws.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "engine_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

// Every `lp` stops inside the spooler until thaw().
class FrozenSpooler : public FakePrintBackend {
 public:
  printing::PrintResult<std::string> submit_job(const printing::PrintRequest& request) override {
    {
      std::unique_lock lock(freeze_mutex_);
      ++frozen_;
      thawed_cv_.wait(lock, [this] { return thawed_; });
      --frozen_;
    }
    return FakePrintBackend::submit_job(request);
  }
  void thaw() {
    std::lock_guard lock(freeze_mutex_);
    thawed_ = true;
    thawed_cv_.notify_all();
  }
  // Hand-overs waiting in the frozen spooler now.
  std::size_t frozen() const {
    std::lock_guard lock(freeze_mutex_);
    return frozen_;
  }

 private:
  mutable std::mutex freeze_mutex_;
  std::condition_variable thawed_cv_;
  bool thawed_ = false;
  std::size_t frozen_ = 0;
};

struct Account {
  std::shared_ptr<FakeAgentApi> api;
  std::shared_ptr<Engine> engine;
  util::Sender<EngineCommand> commands;
  std::optional<util::WatchReceiver<EngineStatus>> status;
  bool ended = false;
};

boost::asio::awaitable<void> run_account(std::shared_ptr<Engine> engine, util::Receiver<EngineCommand> commands,
                                         Account* account) {
  (void)co_await Engine::run(std::move(engine), std::move(commands));
  account->ended = true;
}

boost::asio::awaitable<void> run_on(std::shared_ptr<util::BlockingPool> pool, std::function<void()> job) {
  co_await pool->run(std::move(job));
}

// Whether the pool starts a job now, beside whatever it runs: waited for in real time, with a
// bound far above what a free thread needs, since a starved pool never starts it.
bool pool_starts_a_job(util::VirtualRuntime& rt, const std::shared_ptr<util::BlockingPool>& pool) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> seen = started->get_future();
  std::function<void()> job = [started] { started->set_value(); };
  boost::asio::co_spawn(rt.io_context(), run_on(pool, std::move(job)), boost::asio::detached);
  if (rt.io_context().stopped()) rt.io_context().restart();
  rt.io_context().poll();
  return seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

std::size_t count_final(const FakeAgentApi& api, const std::string& status) {
  std::size_t n = 0;
  for (const auto& call : api.calls("status")) n += call.args["status"] == status ? 1 : 0;
  return n;
}

TEST(FrozenHandover, EightHandOversInAFrozenSpoolerStarveNeitherAccount) {
  util::VirtualRuntime rt;  // first: destroyed last
  kelvra_test::TempDir dir;
  auto spooler = std::make_shared<FrozenSpooler>();
  spooler->set_printers({make_printer("Office")});
  for (int id = 1; id <= 8; ++id) {
    spooler->script_states(std::to_string(id), {printing::JobState(printing::JobState::Completed{})});
  }
  // The agent's pools: the general one at its own size, and the hand-overs' own.
  auto blocking = std::make_shared<util::BlockingPool>();
  auto handovers = std::make_shared<util::BlockingPool>(16);
  struct ThawAtEnd {
    FrozenSpooler& spooler;
    ~ThawAtEnd() { spooler.thaw(); }  // before the pools wait for their threads
  } thaw_at_end{*spooler};

  std::vector<Account> accounts(2);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    Account& a = accounts[i];
    const std::string name = i == 0 ? "a" : "b";
    a.api = std::make_shared<FakeAgentApi>(rt.clock());
    for (int j = 1; j <= 4; ++j) a.api->claimable.push_back(make_job(name + std::to_string(j)));
    const auto temp = dir.path() / ("spool-" + name);
    std::filesystem::create_directories(temp);
    auto [status_tx, status_rx] = util::make_watch(EngineStatus{});
    a.status.emplace(std::move(status_rx));
    api::DeviceInfo device{"linux", "host", "Linux 6", "0.2.3", "install-1", "Host"};
    a.engine = std::make_shared<Engine>(EngineParts{temp, device, EngineConfig{}, a.api, spooler,
                                                    std::move(status_tx),
                                                    Journal{dir.path() / ("journal-" + name + ".json"), {}},
                                                    rt.clock(), blocking, nullptr, nullptr, handovers});
    auto [tx, rx] = util::make_channel<EngineCommand>(kCommandChannelCapacity);
    a.commands = std::move(tx);
    rt.spawn(run_account(a.engine, std::move(rx), &a));
  }
  rt.set_held_blocking_jobs([&] { return spooler->frozen(); });

  // Each account claims its four jobs and hands them over: all eight hang.
  ASSERT_TRUE(rt.run_until([&] { return spooler->frozen() == 8; }, 10min));
  ASSERT_TRUE(pool_starts_a_job(rt, blocking)) << "the hand-overs took every thread of the blocking pool";

  // Ten frozen minutes: every account's heartbeats, journal writes and printer reports go on.
  const std::size_t heartbeats[] = {accounts[0].api->count("heartbeat"), accounts[1].api->count("heartbeat")};
  spooler->set_printers({make_printer("Office", printing::PrinterState::Printing)});
  rt.run_for(10min);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE(i);
    Account& a = accounts[i];
    EXPECT_GE(a.api->count("heartbeat"), heartbeats[i] + 40);  // every 15 s
    EXPECT_GE(a.api->count("printers"), 2u);                    // the start's, then the change
    const api::ClaimedJob extra = make_job("extra");
    EXPECT_FALSE(rt.run(a.engine->journal().record_phase(extra, Phase::Claimed{}, nlohmann::json::object()), 1min));
  }
  EXPECT_EQ(spooler->frozen(), 8u);

  // The thaw: every job is handed over and ends completed.
  spooler->thaw();
  rt.set_held_blocking_jobs(nullptr);
  ASSERT_TRUE(rt.run_until(
      [&] { return count_final(*accounts[0].api, "completed") == 4 && count_final(*accounts[1].api, "completed") == 4; },
      10min));
  EXPECT_EQ(spooler->submitted().size(), 8u);

  for (Account& a : accounts) ASSERT_EQ(a.commands.try_send(EngineCommand::Stop{}), util::TrySendResult::Ok);
  EXPECT_TRUE(rt.run_until([&] {
    return accounts[0].ended && accounts[1].ended && accounts[0].engine->board().running_count() == 0 &&
           accounts[1].engine->board().running_count() == 0;
  }, 1h));
}

}  // namespace
}  // namespace kelvra_core::engine::testing
