#pragma once
// Single-value watch channel with a version counter.
//
// Guarantees:
// - The channel holds one value. Every send() or send_modify() replaces or changes it and
//   counts as a new version, even when the value stays equal, and wakes the receivers.
// - A receiver remembers the last version it has seen. A receiver made with the channel, or
//   by subscribe() or by copying, starts out having seen the version current at that moment;
//   one that wakes late sees only the latest value (changes in between merge into one).
// - changed() returns true when a version newer than the seen one exists (and marks it seen),
//   false once the sender is gone and no unseen version is left.
// - The value is read and changed under the channel's lock, held only for the copy or the
//   change; never across an await.
// - Thread-safe. Waiting coroutines resume on their own executor. changed() honours Asio
//   per-operation cancellation (throws system_error(operation_aborted), nothing is marked seen).
#include "kelvra/core/util/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvra_core::util {

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
  WaitList<> waiters;
};

}  // namespace detail

template <class T>
class WatchSender;

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }
  // A moved-from receiver is empty: only destruction and assignment are allowed.
  WatchReceiver(WatchReceiver&& other) noexcept
      : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(core_, other.core_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
  }

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }

  // Calls fn(const T&) under the lock and returns its result (reads a field without a copy).
  template <class Fn>
  auto read(Fn&& fn) const {
    std::lock_guard lock(core_->mutex);
    return std::forward<Fn>(fn)(std::as_const(core_->value));
  }

  // True when a version newer than the seen one exists, without waiting or marking it.
  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }

  // Waits for a version this receiver has not seen; true and marks it seen, or false once the
  // sender is gone and nothing unseen is left. The receiver must outlive the wait.
  boost::asio::awaitable<bool> changed() {
    auto core = core_;
    for (;;) {
      enum class State { Changed, Closed, Wait } state = State::Wait;
      {
        std::lock_guard lock(core->mutex);
        if (core->version != seen_) {
          seen_ = core->version;
          state = State::Changed;
        } else if (!core->sender_alive) {
          state = State::Closed;
        }
      }
      if (state == State::Changed) co_return true;
      if (state == State::Closed) co_return false;
      co_await detail::wait_for([&](detail::Waker handler) {
        {
          std::lock_guard lock(core->mutex);
          if (core->version == seen_ && core->sender_alive) {
            detail::park(std::move(handler), core, &detail::WatchCore<T>::waiters);
            return;
          }
        }
        detail::complete(std::move(handler));
      });
    }
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}  // caller counted it under the lock

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // A moved-from sender is empty: only destruction and assignment are allowed.
  WatchSender(WatchSender&& other) noexcept : core_(std::move(other.core_)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value (a new version) and wakes the receivers. When no receiver exists the
  // value is not stored and false is returned.
  bool send(T value) {
    std::vector<detail::Waker> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receivers == 0) return false;
      core_->value = std::move(value);
      ++core_->version;
      wake = core_->waiters.take_all_handlers();
    }
    detail::complete_all(std::move(wake));
    return true;
  }

  // Calls fn(T&) under the lock: always a new version, even without receivers or when fn
  // leaves the value as it was. Returns fn's result.
  template <class Fn>
  auto send_modify(Fn&& fn) {
    std::vector<detail::Waker> wake;
    struct Wake {
      std::vector<detail::Waker>& handlers;
      ~Wake() { detail::complete_all(std::move(handlers)); }
    } waker{wake};
    std::lock_guard lock(core_->mutex);
    ++core_->version;
    wake = core_->waiters.take_all_handlers();
    return std::forward<Fn>(fn)(core_->value);  // the lock is released before waking
  }

  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  template <class Fn>
  auto read(Fn&& fn) const {
    std::lock_guard lock(core_->mutex);
    return std::forward<Fn>(fn)(std::as_const(core_->value));
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return WatchReceiver<T>(core_, core_->version);
  }

  // No receiver exists.
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers == 0;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    std::vector<detail::Waker> wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_alive = false;
      wake = core_->waiters.take_all_handlers();
    }
    detail::complete_all(std::move(wake));
    core_.reset();
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
};

// A watch channel holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  core->receivers = 1;
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace kelvra_core::util
