#pragma once
// The ids of the jobs whose job task runs. A task adds its own id when it starts and removes
// it when it ends; claiming counts them, reconciliation and the heartbeat skip them.
//
// Lock: held for one call only. Reconciliation calls contains() while it holds the journal
// lock (journal, then running set); nothing here takes another lock.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kelvra_core::engine {

class RunningJobs {
 public:
  // Adds the job; false when a task already runs it.
  bool try_add(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(std::string(job_id)).second;
  }

  void remove(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    ids_.erase(std::string(job_id));
  }

  bool contains(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(std::string(job_id)) != 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

  // A copy, for passes that must not take this lock inside another one.
  std::unordered_set<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

}  // namespace kelvra_core::engine
