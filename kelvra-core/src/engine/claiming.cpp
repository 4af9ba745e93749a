#include "kelvra/core/engine/claiming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/job_task.hpp"

namespace kelvra_core::engine {

boost::asio::awaitable<void> claim_jobs(std::shared_ptr<Engine> engine) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (engine->board().running_count() >= engine->tools().config.max_concurrent_jobs) co_return;
    // A job claimed now could not be journalled either.
    if (engine->journal().unwritable()) co_return;

    auto answer = co_await engine->tools().api->claim();
    if (!answer.ok()) {
      // Other errors end this run silently; the next trigger claims again.
      const api::ApiError& error = answer.error();
      if (error.is<api::ApiError::Revoked>()) {
        engine->signals().revoke_notify.notify_one();
      } else if (is_retryable(error)) {
        // The service may have handed a job out whose answer never came: only its in-flight
        // list can tell.
        engine->signals().owe_reconciliation();
      }
      co_return;
    }
    if (!answer.value()) co_return;
    // The task adds its id to the board's running jobs once it starts running.
    boost::asio::co_spawn(executor, run_job_task(engine, std::move(*answer.value())), boost::asio::detached);
  }
}

}  // namespace kelvra_core::engine
