#include "kelvra/core/util/async/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace kelvra_core::util {

namespace detail {

class BlockingPoolState : public std::enable_shared_from_this<BlockingPoolState> {
 public:
  BlockingPoolState(std::size_t max_threads, std::chrono::milliseconds idle_exit)
      : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_exit_(idle_exit) {}

  // Returns the job when it could not be queued (no thread and none could be started).
  std::unique_ptr<BlockingJob> submit(std::unique_ptr<BlockingJob> job, std::exception_ptr& error) {
    std::unique_lock lock(mutex_);
    if (stopping_) return nullptr;  // dropped, as at the pool's end
    queue_.push_back(std::move(job));
    if (!free_.empty()) {
      // The most recently freed thread: the others may then run out of work and end.
      std::shared_ptr<Waiter> w = free_.back();
      free_.pop_back();
      w->listed = false;
      // Woken after the lock is released, so that it does not wake only to wait for the lock
      // (a second wake-up for each job); `w` keeps its waiter alive meanwhile.
      lock.unlock();
      w->cv.notify_one();
      return nullptr;
    }
    if (threads_ >= max_threads_) return nullptr;  // a busy thread takes it when done
    ++threads_;
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      if (threads_ > 0) return nullptr;  // one of the others takes it when done
      auto back = std::move(queue_.back());
      queue_.pop_back();
      error = std::make_exception_ptr(std::system_error(e.code(), "OS can't spawn worker thread"));
      return back;
    }
    return nullptr;
  }

  // Ends the pool: queued jobs are dropped; waits for the running ones (at most `limit` when
  // given) unless called from one. True when no other thread runs a job any more.
  bool stop(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::deque<std::unique_ptr<BlockingJob>> dropped;
    bool ended = true;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      for (const auto& w : free_) {
        w->listed = false;
        w->cv.notify_one();
      }
      free_.clear();
      const std::size_t own = current_ == this ? 1 : 0;
      auto others_ended = [this, own] { return threads_ == own; };
      if (own == 0) {
        if (limit) {
          ended = done_.wait_for(lock, *limit, others_ended);
        } else {
          done_.wait(lock, others_ended);
        }
      } else {
        ended = others_ended();
      }
    }
    // Outside the lock: a dropped job's caller is destroyed with it, and may own anything.
    dropped.clear();
    return ended;
  }

  std::size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool listed = false;  // in free_; cleared by whoever hands it work or stops the pool
  };

  void unlist(const std::shared_ptr<Waiter>& self) {
    if (!self->listed) return;
    free_.erase(std::find(free_.begin(), free_.end(), self));
    self->listed = false;
  }

  void work() {
    pthread_setname_np(pthread_self(), "kelvra-blocking");  // found by name in /proc
    current_ = this;
    const auto me = std::make_shared<Waiter>();
    Waiter& self = *me;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        unlist(me);
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job->run();
        lock.lock();
        // Free before the caller hears of the result, so its next job comes back here.
        if (!stopping_) {
          free_.push_back(me);
          self.listed = true;
        }
        lock.unlock();
        job->complete();
        job.reset();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      if (!self.listed) {
        free_.push_back(me);
        self.listed = true;
      }
      const bool woken = self.cv.wait_for(lock, idle_exit_, [&] { return !self.listed || stopping_; });
      if (!woken && queue_.empty()) break;  // no work for a whole while
    }
    unlist(me);
    current_ = nullptr;
    --threads_;
    done_.notify_all();
  }

  static inline thread_local const BlockingPoolState* current_ = nullptr;

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::unique_ptr<BlockingJob>> queue_;
  std::vector<std::shared_ptr<Waiter>> free_;  // waiting threads, the most recently freed last
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace detail

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<detail::BlockingPoolState>(max_threads, idle_exit)) {}

BlockingPool::~BlockingPool() { state_->stop(); }

bool BlockingPool::stop(std::chrono::milliseconds limit) { return state_->stop(limit); }

std::size_t BlockingPool::thread_count() const { return state_->thread_count(); }

void BlockingPool::submit(const std::shared_ptr<detail::BlockingPoolState>& state,
                          std::unique_ptr<detail::BlockingJob> job) {
  std::exception_ptr error;
  if (auto back = state->submit(std::move(job), error)) back->fail(error);
}

}  // namespace kelvra_core::util
