#pragma once
// Notification between coroutines, with at most one stored wake-up.
//
// Guarantees:
// - notify_one() wakes the longest-waiting notified() call; when nobody waits in notified() it
//   stores one wake-up (a permit). Several calls while nobody waits still store only one.
// - notified() takes a stored permit at once; otherwise it waits.
// - notify_waiters() wakes every notified() call waiting at that moment and stores nothing.
// - has_permit() / try_take_permit() / wait_ready() let a loop that polls several sources see
//   a stored permit without taking it, take it later, and sleep until one is stored.
//   wait_ready() waiters are woken by notify_one() only when it stores the permit (not when it
//   hands the wake-up straight to a notified() waiter) and never by notify_waiters().
// - Thread-safe; waiting coroutines resume on their own executor. Waits honour Asio
//   per-operation cancellation (throw system_error(operation_aborted)).
//   Caveat: a notified() that is cancelled (for example the losing side of `||`) at the very
//   moment notify_one() picks it loses that wake-up. Code that must never lose one keeps the
//   permit stored and polls it (wait_ready() + try_take_permit()), as the engine loop does.
//   notified(cancel_quietly) and wait_ready(cancel_quietly) end without an exception when
//   cancelled.
// - Destroying the Notify destroys the coroutines still waiting on it (as destroying an
//   io_context does); waits of a Notify must not outlive it.
#include "kelvra/core/util/async/cancel_quietly.hpp"
#include "kelvra/core/util/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelvra_core::util {

namespace detail {

struct NotifyCore {
  std::mutex mutex;
  bool permit = false;
  WaitList<> waiters;        // notified()
  WaitList<> ready_waiters;  // wait_ready()
};

}  // namespace detail

class Notify {
 public:
  Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify() {
    std::vector<detail::Waker> waiting;
    std::vector<detail::Waker> ready;
    {
      std::lock_guard lock(core_->mutex);
      waiting = core_->waiters.take_all_handlers();
      ready = core_->ready_waiters.take_all_handlers();
    }
    // Destroyed without being resumed, outside the lock.
  }

  void notify_one() {
    std::optional<detail::WaitList<>::Entry> waiter;
    std::vector<detail::Waker> ready;
    {
      std::lock_guard lock(core_->mutex);
      waiter = core_->waiters.pop_front();
      if (!waiter) {
        core_->permit = true;
        ready = core_->ready_waiters.take_all_handlers();
      }
    }
    if (waiter) detail::complete(std::move(waiter->handler));
    detail::complete_all(std::move(ready));
  }

  void notify_waiters() {
    std::vector<detail::Waker> wake;
    {
      std::lock_guard lock(core_->mutex);
      wake = core_->waiters.take_all_handlers();
    }
    detail::complete_all(std::move(wake));
  }

  // Takes the stored permit or waits for notify_one() / notify_waiters().
  boost::asio::awaitable<void> notified() { return notified_impl(core_); }
  // The same; a cancelled wait just ends (see cancel_quietly.hpp).
  boost::asio::awaitable<void> notified(CancelQuietly) { return notified_quietly_impl(core_); }

  // A permit is stored.
  bool has_permit() const {
    std::lock_guard lock(core_->mutex);
    return core_->permit;
  }

  // Takes the stored permit if there is one.
  bool try_take_permit() {
    std::lock_guard lock(core_->mutex);
    return std::exchange(core_->permit, false);
  }

  // Completes once a permit is stored, without taking it.
  boost::asio::awaitable<void> wait_ready() const { return wait_ready_impl(core_); }
  // The same; a cancelled wait just ends (see cancel_quietly.hpp).
  boost::asio::awaitable<void> wait_ready(CancelQuietly) const { return wait_ready_quietly_impl(core_); }

 private:
  // Takes a stored permit and completes `handler` at once, or parks it.
  static auto take_permit_or_park(const std::shared_ptr<detail::NotifyCore>& core) {
    return [&core](detail::Waker handler) {
      {
        std::lock_guard lock(core->mutex);
        if (!std::exchange(core->permit, false)) {
          detail::park(std::move(handler), core, &detail::NotifyCore::waiters);
          return;
        }
      }
      detail::complete(std::move(handler));
    };
  }

  static boost::asio::awaitable<void> notified_impl(std::shared_ptr<detail::NotifyCore> core) {
    {
      std::lock_guard lock(core->mutex);
      if (std::exchange(core->permit, false)) co_return;
    }
    co_await detail::wait_for(take_permit_or_park(core));
  }

  static boost::asio::awaitable<void> notified_quietly_impl(std::shared_ptr<detail::NotifyCore> core) {
    {
      std::lock_guard lock(core->mutex);
      if (std::exchange(core->permit, false)) co_return;
    }
    co_await detail::wait_for_quietly(take_permit_or_park(core));
  }

  // Parks `handler` until a permit is stored, or completes it at once when one is.
  static auto until_permit(const std::shared_ptr<detail::NotifyCore>& core) {
    return [&core](detail::Waker handler) {
      {
        std::lock_guard lock(core->mutex);
        if (!core->permit) {
          detail::park(std::move(handler), core, &detail::NotifyCore::ready_waiters);
          return;
        }
      }
      detail::complete(std::move(handler));
    };
  }

  static boost::asio::awaitable<void> wait_ready_impl(std::shared_ptr<detail::NotifyCore> core) {
    co_await detail::wait_for(until_permit(core));
  }

  static boost::asio::awaitable<void> wait_ready_quietly_impl(std::shared_ptr<detail::NotifyCore> core) {
    co_await detail::wait_for_quietly(until_permit(core));
  }

  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace kelvra_core::util
