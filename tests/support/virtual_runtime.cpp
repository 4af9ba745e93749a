#include "virtual_runtime.hpp"

namespace kelvra_core::util {

void VirtualRuntime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
    if (e && !failure_) failure_ = e;
  });
}

std::size_t VirtualRuntime::poll() {
  std::size_t total = 0;
  for (;;) {
    if (io_.stopped()) io_.restart();
    const std::size_t n = io_.poll();
    total += n;
    rethrow_failure();
    if (n > 0) continue;
    auto& jobs = *boost::asio::use_service<detail::BlockingJobs>(io_).count();
    if (!held_jobs_) {
      if (!jobs.idle()) {
        jobs.wait_idle();
        continue;
      }
    } else if (const std::size_t held = held_jobs_(); jobs.in_flight() > held) {
      // A held job is counted only once it waits in its hold: look again shortly.
      jobs.wait_at_most(held, std::chrono::milliseconds(1));
      continue;
    }
    // A job that ended between the poll above and the idle check has queued its completion
    // by now: look once more before calling the context idle.
    if (io_.stopped()) io_.restart();
    if (const std::size_t late = io_.poll(); late > 0) {
      total += late;
      rethrow_failure();
      continue;
    }
    if (grace_.count() > 0 && !io_.stopped() && io_.run_one_for(grace_) > 0) {
      ++total;
      rethrow_failure();
      continue;
    }
    return total;
  }
}

bool VirtualRuntime::run_until(const std::function<bool()>& pred, Clock::duration max) {
  const Clock::time_point limit = clock_->deadline_after(max);
  for (;;) {
    poll();
    if (pred()) return true;
    const auto next = clock_->next_deadline();
    if (!next || *next > limit) {
      clock_->advance_to(limit);
      poll();
      return pred();
    }
    clock_->advance_to(*next);
  }
}

void VirtualRuntime::run_for(Clock::duration d) {
  run_until([] { return false; }, d);
}

}  // namespace kelvra_core::util
