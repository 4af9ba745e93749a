#pragma once
// Multi-producer, single-consumer channels for coroutines on the Asio runtime.
//
// Guarantees:
// - Values arrive in the order they were accepted; a bounded channel never buffers more than
//   its capacity. Senders blocked on a full channel are served first come, first served: when
//   the receiver takes a value, the oldest blocked sender's value moves into the buffer at once.
// - The channel closes for the receiver when the last Sender is gone: recv() then yields the
//   values still buffered and afterwards std::nullopt.
// - Once the Receiver is destroyed, buffered values are dropped, blocked sends complete with
//   false and every later send or try_send fails (the value is dropped).
// - try_send never waits.
// - Thread-safe: every operation may be called from any thread. Waiting coroutines resume on
//   their own executor (the completion is posted there, never run inside the caller's call).
// - Waits honour Asio per-operation cancellation, so they compose with
//   boost::asio::experimental::awaitable_operators (`||`): a cancelled recv() or wait_ready()
//   consumes nothing; a cancelled send() drops its value without delivering it. Cancellation
//   is reported by throwing boost::system::system_error(operation_aborted), except by
//   wait_ready(cancel_quietly), which just ends.
//
// Usage: auto [tx, rx] = make_channel<Command>(64);
//        co_await tx.send(cmd);                  // false: receiver gone, cmd dropped
//        while (auto cmd = co_await rx.recv()) { ... }
#include "kelvra/core/util/async/cancel_quietly.hpp"
#include "kelvra/core/util/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelvra_core::util {

enum class TrySendResult {
  Ok,      // the value is in the channel
  Full,    // bounded channel at capacity; the value was dropped
  Closed,  // the receiver is gone; the value was dropped
};

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> buffer;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList<> ready_waiters;              // the receiver's recv() / wait_ready()
  WaitList<std::optional<T>> send_waiters;  // blocked sends with their values

  bool ready_locked() const { return !buffer.empty() || senders == 0; }
};

// Completion code of a blocked send whose receiver went away.
inline const boost::system::error_code& receiver_gone() {
  static const boost::system::error_code ec = boost::asio::error::broken_pipe;
  return ec;
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An empty sender: belongs to no channel; send() returns false, is_closed() is true.
  Sender() = default;

  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Sends `value`, waiting while the channel is full. Returns true once the channel holds the
  // value, false when the receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T value) const { return send_impl(core_, std::move(value)); }

  // Sends without waiting.
  TrySendResult try_send(T value) const {
    if (!core_) return TrySendResult::Closed;
    std::vector<detail::Waker> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return TrySendResult::Closed;
      if (core_->buffer.size() >= core_->capacity) return TrySendResult::Full;
      core_->buffer.push_back(std::move(value));
      wake = core_->ready_waiters.take_all_handlers();
    }
    detail::complete_all(std::move(wake));
    return TrySendResult::Ok;
  }

  // True when the receiver is gone (every send fails from now on).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  void release() {
    if (!core_) return;
    std::vector<detail::Waker> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) wake = core_->ready_waiters.take_all_handlers();
    }
    detail::complete_all(std::move(wake));
    core_.reset();
  }

  static boost::asio::awaitable<bool> send_impl(std::shared_ptr<detail::ChannelCore<T>> core,
                                                T value) {
    if (!core) co_return false;
    enum class Outcome { Sent, Closed, MustWait } outcome = Outcome::MustWait;
    std::vector<detail::Waker> wake;
    {
      std::lock_guard lock(core->mutex);
      if (!core->receiver_alive) {
        outcome = Outcome::Closed;
      } else if (core->buffer.size() < core->capacity && core->send_waiters.empty()) {
        core->buffer.push_back(std::move(value));
        wake = core->ready_waiters.take_all_handlers();
        outcome = Outcome::Sent;
      }
    }
    if (outcome == Outcome::Closed) co_return false;
    if (outcome == Outcome::Sent) {
      detail::complete_all(std::move(wake));
      co_return true;
    }
    // Full: park with the value; the receiver moves it into the buffer when room frees up.
    const auto ec = co_await detail::wait_for([&](detail::Waker handler) {
      std::vector<detail::Waker> wake_now;
      boost::system::error_code result;
      {
        std::lock_guard lock(core->mutex);
        if (!core->receiver_alive) {
          result = detail::receiver_gone();
        } else if (core->buffer.size() < core->capacity && core->send_waiters.empty()) {
          core->buffer.push_back(std::move(value));
          wake_now = core->ready_waiters.take_all_handlers();
        } else {
          detail::park(std::move(handler), core, &detail::ChannelCore<T>::send_waiters,
                       std::optional<T>(std::move(value)));
          return;
        }
      }
      detail::complete_all(std::move(wake_now));
      detail::complete(std::move(handler), result);
    });
    co_return !ec;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; std::nullopt once every sender is gone and the buffer is empty.
  // Only one coroutine may receive at a time.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_impl(core_); }

  // The next value if one is buffered, without waiting. std::nullopt when the buffer is empty
  // (is_closed() then tells whether more can come).
  std::optional<T> try_recv() { return core_ ? take(*core_) : std::nullopt; }

  // A value is buffered or the channel is closed: recv() would not wait.
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->ready_locked();
  }

  // Every sender is gone (values may still be buffered).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

  // Completes once ready() holds, consuming nothing.
  boost::asio::awaitable<void> wait_ready() const { return wait_ready_impl(core_); }
  // The same; a cancelled wait just ends (see cancel_quietly.hpp).
  boost::asio::awaitable<void> wait_ready(CancelQuietly) const { return wait_ready_quietly_impl(core_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    std::list<typename detail::WaitList<std::optional<T>>::Entry> senders;
    std::vector<detail::Waker> ready;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped = std::move(core_->buffer);
      core_->buffer.clear();
      senders = core_->send_waiters.take_all();
      ready = core_->ready_waiters.take_all_handlers();
    }
    for (auto& s : senders) detail::complete(std::move(s.handler), detail::receiver_gone());
    detail::complete_all(std::move(ready));
    core_.reset();
    // `dropped` and the blocked senders' values are destroyed here, outside the lock.
  }

  static std::optional<T> take(detail::ChannelCore<T>& core) {
    std::optional<T> value;
    std::optional<typename detail::WaitList<std::optional<T>>::Entry> unblocked;
    {
      std::lock_guard lock(core.mutex);
      if (core.buffer.empty()) return std::nullopt;
      value.emplace(std::move(core.buffer.front()));
      core.buffer.pop_front();
      unblocked = core.send_waiters.pop_front();
      if (unblocked) core.buffer.push_back(std::move(*unblocked->payload));
    }
    if (unblocked) detail::complete(std::move(unblocked->handler));
    return value;
  }

  // Parks `handler` until ready() holds, or completes it at once when it does.
  static auto until_ready(const std::shared_ptr<detail::ChannelCore<T>>& core) {
    return [&core](detail::Waker handler) {
      {
        std::lock_guard lock(core->mutex);
        if (!core->ready_locked()) {
          detail::park(std::move(handler), core, &detail::ChannelCore<T>::ready_waiters);
          return;
        }
      }
      detail::complete(std::move(handler));
    };
  }

  static boost::asio::awaitable<void> wait_ready_impl(std::shared_ptr<detail::ChannelCore<T>> core) {
    if (!core) co_return;
    co_await detail::wait_for(until_ready(core));
  }

  static boost::asio::awaitable<void> wait_ready_quietly_impl(std::shared_ptr<detail::ChannelCore<T>> core) {
    if (!core) co_return;
    co_await detail::wait_for_quietly(until_ready(core));
  }

  static boost::asio::awaitable<std::optional<T>> recv_impl(
      std::shared_ptr<detail::ChannelCore<T>> core) {
    if (!core) co_return std::nullopt;
    for (;;) {
      if (auto value = take(*core)) co_return value;
      bool closed = false;
      {
        std::lock_guard lock(core->mutex);
        closed = core->buffer.empty() && core->senders == 0;
      }
      if (closed) co_return std::nullopt;
      co_await wait_ready_impl(core);
    }
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel that buffers up to `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity > 0 ? capacity : 1);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel without a capacity limit: send() and try_send() never find it full.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kelvra_core::util
