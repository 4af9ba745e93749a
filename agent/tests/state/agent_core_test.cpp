// The agent core's end: a blocking job still running when the core goes (quitting while `lp`
// or a journal write runs) must find the runtime it hands its result to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvra/agent/state/agent_core.hpp"
#include "temp_dir.hpp"

namespace kelvra_agent::state::testing {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> run_blocking_job(kelvra_core::util::BlockingPool* pool, std::function<void()> job) {
  auto work = std::move(job);
  co_await pool->run(std::move(work));
}

TEST(AgentCore, OutlastsABlockingJobStillRunningWhenItGoes) {
  kelvra_test::TempDir dir;
  SharedParts parts;
  parts.data_dir = dir.path() / "data";
  parts.spool_dir = dir.path() / "spool";
  parts.backend_config = {"https://service.example", "anon"};
  auto core = std::make_unique<AgentCore>(std::move(parts));
  // Held past the core, as a job task's engine holds it: its last owner waits for the job.
  std::shared_ptr<kelvra_core::util::BlockingPool> pool = core->shared()->services.blocking;

  std::promise<void> started;
  std::atomic<bool> finished{false};
  boost::asio::co_spawn(core->io_context(),
                        run_blocking_job(pool.get(),
                                         [&] {
                                           started.set_value();
                                           std::this_thread::sleep_for(100ms);
                                           finished = true;
                                         }),
                        boost::asio::detached);
  core->start();
  started.get_future().wait();

  core.reset();
  EXPECT_TRUE(finished) << "the core went while its job still ran";
  // Without the wait the job's end would hand its result to the freed runtime here (the
  // sanitizer build reports it).
  pool.reset();
}

}  // namespace
}  // namespace kelvra_agent::state::testing
