// Throughput of an account engine with up to 4 jobs at once against one at a time: the whole
// engine (Engine::run with its claiming, job tasks, journal and reports) works through 32
// waiting jobs against an in-process service whose every call takes a fixed real latency, and
// a spooler that finishes each job at its first query. Files live on the build disk
// (/var/tmp), so the journal's flushed rewrites are real. Run by hand (see bench/README.md).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvra/core/engine/engine.hpp"
#include "fake_agent_api.hpp"
#include "fake_print_backend.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/watch.hpp"

namespace {

using namespace kelvra_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kJobs = 32;

// Sends Stop once every job has its final report, so that Engine::run returns.
boost::asio::awaitable<void> stop_when_done(std::atomic<int>& done, util::Sender<engine::EngineCommand> commands) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (done.load() < kJobs) {
    timer.expires_after(1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_await commands.send(engine::EngineCommand::Stop{});
}

void BM_EngineThroughput(benchmark::State& state) {
  const unsigned concurrent = static_cast<unsigned>(state.range(0));
  const auto latency = std::chrono::milliseconds(state.range(1));
  const fs::path dir = fs::path("/var/tmp") / ("kelvra-engine-loop-bench-" + std::to_string(::getpid()));
  auto pool = std::make_shared<util::BlockingPool>(8);

  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir / "spool");
    auto clock = util::real_clock();
    auto api = std::make_shared<engine::testing::FakeAgentApi>(clock);
    auto backend = std::make_shared<engine::testing::FakePrintBackend>();
    backend->set_printers({engine::testing::make_printer("Office")});
    for (int i = 1; i <= kJobs; ++i) {
      backend->script_states(std::to_string(i), {printing::JobState(printing::JobState::Completed{})});
      api::ClaimedJob job;
      job.id = "job-" + std::to_string(i);
      job.claim_token = "token-" + std::to_string(i);
      job.status = "transferring";
      job.printer_system_name = "Office";
      job.copies = 1;
      job.download_url = "https://files.test/" + job.id;
      api->claimable.push_back(job);
    }
    for (const char* op : {"heartbeat", "printers", "claim", "download", "status", "release", "inflight", "download_file"}) {
      api->delays[op] = latency;
    }
    std::atomic<int> done{0};
    api->on_status = [&done](const nlohmann::json& a) {
      if (a["status"] == "completed") ++done;
      return engine::testing::FakeAgentApi::R<api::JobAck>(api::JobAck{a["status"].get<std::string>(), false});
    };
    engine::EngineConfig config;
    config.max_concurrent_jobs = concurrent;
    engine::Journal journal;
    journal.path = dir / "journal-bench.json";
    auto [status_tx, status_rx] = util::make_watch(engine::EngineStatus{});
    auto engine = std::make_shared<engine::Engine>(engine::EngineParts{
        dir / "spool", api::DeviceInfo{"linux", "bench", "Linux", "0.2.3", "bench", "bench"}, config, api, backend,
        std::move(status_tx), std::move(journal), clock, pool});
    auto [tx, rx] = util::make_channel<engine::EngineCommand>(engine::kCommandChannelCapacity);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, engine::Engine::run(engine, std::move(rx)), boost::asio::detached);
    boost::asio::co_spawn(io, stop_when_done(done, tx), boost::asio::detached);
    tx = util::Sender<engine::EngineCommand>();  // the driver keeps its own copy
    engine.reset();
    state.ResumeTiming();

    io.run();

    state.PauseTiming();
    if (done.load() != kJobs) state.SkipWithError("not every job was reported");
    state.ResumeTiming();
  }
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(kJobs) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
// {jobs at once, service latency in ms}
BENCHMARK(BM_EngineThroughput)
    ->Args({1, 5})
    ->Args({4, 5})
    ->Args({1, 20})
    ->Args({4, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
