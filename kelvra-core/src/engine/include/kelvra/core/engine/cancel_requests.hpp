#pragma once
// The engine's pending cancel requests: the ids the service asked to cancel (by realtime, in
// a heartbeat reply or in the in-flight list), each kept until its job task ends, and the
// wake-up of the spooler watches that wait at the moment a request arrives.
//
// Lock: held for one call only, never across a wait; the watches are woken after it is
// released. Nothing else is taken under it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/notify.hpp"

namespace kelvra_core::engine {

class CancelRequests {
 public:
  // Records the request (again is a no-op), then wakes every watch waiting now.
  void request(std::string_view job_id) {
    {
      std::lock_guard lock(mutex_);
      ids_.insert(std::string(job_id));
    }
    notify_.notify_waiters();
  }

  bool contains(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(std::string(job_id)) != 0;
  }

  // The job's task ended: its request, if any, goes with it.
  void clear(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    ids_.erase(std::string(job_id));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

  // Waits for `period`, or less when a request arrives meanwhile. A request that arrives
  // while the caller is not waiting here stores no wake-up: the caller sees it in the set.
  boost::asio::awaitable<void> wait(util::Clock& clock, util::Clock::duration period) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (clock.sleep_for(period) || notify_.notified());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
  util::Notify notify_;  // notify_waiters only
};

}  // namespace kelvra_core::engine
