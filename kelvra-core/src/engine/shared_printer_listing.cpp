/*
 * Shares one printer listing among concurrent requests by grouping them into rounds, so that a
 * single backend list_printers call answers every caller whose request time is no later than the
 * round's start. At most one round runs, with at most one more queued; all three slots (running_,
 * queued_, last_) change only under mutex_. A caller joins a round by copying its watch receiver,
 * then waits until the round's sender puts a value there. run_rounds executes rounds back to back
 * on the blocking pool, promoting the queued round each time the running one finishes.
 */
#include "kelvra/core/engine/shared_printer_listing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace kelvra_core::engine {

struct SharedPrinterListing::Round {
  Round(util::WatchSender<std::optional<Listed>> tx, util::WatchReceiver<std::optional<Listed>> rx)
      : done(std::move(tx)), seen(std::move(rx)) {}
  util::Clock::time_point started_at{};  // set when it starts
  util::WatchSender<std::optional<Listed>> done;
  util::WatchReceiver<std::optional<Listed>> seen;  // copied by each request that waits for it
};

SharedPrinterListing::SharedPrinterListing(std::shared_ptr<printing::PrintBackend> backend,
                                           std::shared_ptr<util::BlockingPool> blocking,
                                           std::shared_ptr<util::Clock> clock)
    : backend_(std::move(backend)), blocking_(std::move(blocking)), clock_(std::move(clock)) {}

std::shared_ptr<SharedPrinterListing::Round> SharedPrinterListing::new_round() {
  auto [tx, rx] = util::make_watch(std::optional<Listed>{});
  return std::make_shared<Round>(std::move(tx), std::move(rx));
}

// A round qualifies only if it started at or after asked_at. For example, a caller asking at t=10
// while a round that started at t=8 runs joins the queued round, which starts once the running one
// ends. A finished round is reused only while none runs.
boost::asio::awaitable<SharedPrinterListing::Listed> SharedPrinterListing::list(util::Clock::time_point asked_at) {
  std::optional<util::WatchReceiver<std::optional<Listed>>> rx;
  std::shared_ptr<Round> start;
  {
    std::lock_guard lock(mutex_);
    if (running_ && running_->started_at >= asked_at) {
      rx.emplace(running_->seen);
    } else if (!running_ && last_ && last_->started_at >= asked_at) {
      rx.emplace(last_->seen);
    } else if (!running_) {
      running_ = new_round();
      running_->started_at = clock_->now();
      start = running_;
      rx.emplace(running_->seen);
    } else {
      if (!queued_) queued_ = new_round();
      rx.emplace(queued_->seen);
    }
  }
  // Spawned after the lock is released, because run_rounds takes the same mutex when the round
  // ends.
  if (start) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, run_rounds(shared_from_this(), std::move(start)), boost::asio::detached);
  }
  for (;;) {
    // The value is read before waiting, since the round may have finished before this caller
    // copied its receiver; changed() returning false means the sender went away without ever
    // sending.
    std::optional<Listed> listed = rx->read([](const std::optional<Listed>& v) { return v; });
    if (listed) co_return std::move(*listed);
    const bool more = co_await rx->changed();
    if (!more) co_return util::Err(printing::PrintError("the printer listing ended without an answer"));
  }
}

// Backend exceptions become an error result, so every waiter of a round always receives some
// value.
boost::asio::awaitable<void> SharedPrinterListing::run_rounds(std::shared_ptr<SharedPrinterListing> self,
                                                              std::shared_ptr<Round> round) {
  for (;;) {
    // (The job is a named local: GCC 12 mishandles lambda temporaries inside co_await.)
    auto job = [backend = self->backend_] { return backend->list_printers(); };
    std::optional<Listed> listed;
    try {
      listed.emplace(co_await self->blocking_->run(std::move(job)));
    } catch (const std::exception& e) {
      listed.emplace(util::Err(printing::PrintError(e.what())));
    }
    round->done.send(std::move(listed));
    std::lock_guard lock(self->mutex_);
    // The finished round becomes last_ and the queued one becomes running. It is stamped with the
    // current time here, so its waiters, who all asked before this point, get a listing that
    // started after their request.
    self->last_ = std::exchange(self->running_, std::exchange(self->queued_, nullptr));
    if (!self->running_) co_return;
    self->running_->started_at = self->clock_->now();
    round = self->running_;
  }
}

}  // namespace kelvra_core::engine
