#pragma once
// A mutual-exclusion lock for coroutines: the holder may suspend while it holds it (a file
// rewrite on the blocking pool, say) without blocking a runtime thread, and waiters queue.
//
// Guarantees:
// - co_await m.lock() gives a Guard once the lock is free; waiters get it in the order they
//   asked (FIFO). The Guard releases it when destroyed (or by unlock()), and hands it straight
//   to the first waiter, so a late comer cannot overtake the queue.
// - try_lock() takes it only when it is free at once.
// - Thread-safe; a waiter resumes on its own executor. A wait honours Asio per-operation
//   cancellation (throws system_error(operation_aborted)); do not race a lock() against
//   another operation with `||`: a lock handed over at the moment of cancellation is kept by
//   the cancelled waiter until its Guard goes.
#include "kelvra/core/util/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvra_core::util {

namespace detail {

struct AsyncMutexCore {
  std::mutex mutex;
  bool locked = false;
  WaitList<> waiters;

  void unlock() {
    std::optional<WaitList<>::Entry> next;
    {
      std::lock_guard lock(mutex);
      next = waiters.pop_front();
      if (!next) locked = false;  // else it stays locked: ownership passes to `next`
    }
    if (next) complete(std::move(next->handler));
  }
};

}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        core_ = std::exchange(o.core_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return core_ != nullptr; }
    void unlock() {
      if (auto core = std::exchange(core_, nullptr)) core->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::AsyncMutexCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::AsyncMutexCore> core_;
  };

  AsyncMutex() : core_(std::make_shared<detail::AsyncMutexCore>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() { return lock_impl(core_); }

  // A Guard that owns the lock, or an empty one when it is held.
  Guard try_lock() {
    std::lock_guard lock(core_->mutex);
    if (core_->locked) return Guard();
    core_->locked = true;
    return Guard(core_);
  }

 private:
  static boost::asio::awaitable<Guard> lock_impl(std::shared_ptr<detail::AsyncMutexCore> core) {
    {
      std::lock_guard lock(core->mutex);
      if (!core->locked) {
        core->locked = true;
        co_return Guard(core);
      }
    }
    co_await detail::wait_for([&](detail::Waker handler) {
      {
        std::lock_guard lock(core->mutex);
        if (core->locked) {
          detail::park(std::move(handler), core, &detail::AsyncMutexCore::waiters);
          return;
        }
        core->locked = true;
      }
      detail::complete(std::move(handler));
    });
    co_return Guard(core);
  }

  std::shared_ptr<detail::AsyncMutexCore> core_;
};

}  // namespace kelvra_core::util
