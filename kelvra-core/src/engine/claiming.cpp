#include "kelvra/core/engine/claiming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kelvra/core/api/request_path.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/job_task.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_core::engine {

namespace {

// A job handed to this computer whose record does not decode: it can never print here, and
// handing it back would only have it claimed again. It ends "failed", journalled and reported
// like any job, by a task of its own.
boost::asio::awaitable<void> fail_unreadable_job(std::shared_ptr<Engine> engine, api::UnreadableJob unreadable) {
  const JobTask task = engine->job_task();
  if (!task.board.try_start(unreadable.id)) co_return;  // another task runs this job
  api::ClaimedJob job;
  job.id = unreadable.id;
  job.claim_token = unreadable.claim_token;
  co_await finish_job(task, job, std::string(job_status::kFailed),
                      error_detail(error_code::kJobInvalid, unreadable.problem));
  task.board.end(job.id);
  task.loop.claim_notify.notify_one();
}

}  // namespace

boost::asio::awaitable<void> claim_jobs(std::shared_ptr<Engine> engine) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (engine->board().running_count() >= engine->tools().config.max_concurrent_jobs) co_return;
    // A job claimed now could not be journalled either.
    if (engine->journal().unwritable()) co_return;

    auto answer = co_await engine->tools().api->claim();
    if (auto unreadable = answer.ok() ? std::nullopt : api::unreadable_claimed_job(answer.error())) {
      util::log::warn(kLog, "job {} cannot be read: {}", unreadable->id, unreadable->problem);
      boost::asio::co_spawn(executor, fail_unreadable_job(engine, std::move(*unreadable)), boost::asio::detached);
      continue;
    }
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
