#pragma once
// Internal building block of the async primitives: a queue of parked coroutines.
//
// A parked wait is an Asio completion handler of signature void(error_code). The owner of a
// WaitList guards it with its own mutex; handlers are taken out under that mutex and completed
// after it is released, always by posting to the handler's associated executor (the waiting
// coroutine's executor), never inline in the waker's call stack.
//
// Cancellation: a parked wait honours Asio per-operation cancellation (terminal, partial and
// total). The slot handler holds only weak references, so a cancellation that arrives after the
// wait has completed, or after its owner is gone, does nothing, and no reference cycle keeps a
// primitive alive through the coroutines waiting on it.
//
// A parked wait does not count as outstanding work of the io_context: like a coroutine waiting
// for a message that never comes, it does not keep io_context::run() from returning. Destroying
// the io_context destroys the coroutines still parked (see ParkedWaits).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelvra_core::util::detail {

// Every wait parked on a primitive is registered with its io_context, so that destroying the
// io_context destroys the coroutines parked on channels, notifies and virtual clocks, as it
// destroys those waiting on its own timers and sockets. Without this, a coroutine that owns the
// primitive it waits on would keep itself alive forever.
class ParkedWaits : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline boost::asio::execution_context::id id;

  explicit ParkedWaits(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  std::uint64_t add(std::function<void()> drop) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return 0;
    const std::uint64_t key = ++last_key_;
    drops_.emplace(key, std::move(drop));
    return key;
  }

  void remove(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    drops_.erase(key);
  }

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::function<void()>> drops;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      drops.swap(drops_);
    }
    for (auto& [key, drop] : drops) drop();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::uint64_t last_key_ = 0;
  std::map<std::uint64_t, std::function<void()>> drops_;
};

// A parked coroutine: its completion handler and the executor it resumes on.
class Waker {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Waker(Handler handler, boost::asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}
  Waker(Waker&& o) noexcept
      : handler_(std::move(o.handler_)),
        executor_(std::move(o.executor_)),
        registry_(std::exchange(o.registry_, nullptr)),
        key_(o.key_) {}
  Waker& operator=(Waker&& o) noexcept {
    if (this != &o) {
      unregister();
      // Not `handler_ = std::move(...)`: that assignment recurses forever in Boost 1.81.
      Handler taken(std::move(o.handler_));
      handler_.swap(taken);
      executor_ = std::move(o.executor_);
      registry_ = std::exchange(o.registry_, nullptr);
      key_ = o.key_;
    }
    return *this;
  }
  ~Waker() { unregister(); }

  boost::asio::cancellation_slot cancellation_slot() const {
    return handler_.get_cancellation_slot();
  }

  // Registers how to drop this wait when its io_context is destroyed.
  void register_drop(std::function<void()> drop) {
    auto& registry = boost::asio::use_service<ParkedWaits>(
        boost::asio::query(executor_, boost::asio::execution::context));
    key_ = registry.add(std::move(drop));
    if (key_ != 0) registry_ = &registry;
  }

  // Resumes the coroutine on its own executor (posted, never inline).
  void complete(boost::system::error_code ec = {}) && {
    unregister();
    auto ex = executor_;
    boost::asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  void unregister() {
    if (registry_) std::exchange(registry_, nullptr)->remove(key_);
  }

  Handler handler_;
  boost::asio::any_io_executor executor_;
  ParkedWaits* registry_ = nullptr;
  std::uint64_t key_ = 0;
};


inline void complete(Waker waker, boost::system::error_code ec = {}) {
  std::move(waker).complete(ec);
}

inline void complete_all(std::vector<Waker> wakers, boost::system::error_code ec = {}) {
  for (auto& w : wakers) std::move(w).complete(ec);
}

struct NoPayload {};

// FIFO of parked waits, each with an optional payload (a blocked send keeps its value here).
// Not synchronised: every call is made under the owner's mutex.
template <class Payload = NoPayload>
class WaitList {
 public:
  struct Entry {
    std::uint64_t id;
    Waker handler;
    Payload payload;
  };

  // The id that the next push() will return.
  std::uint64_t next_id() const { return last_id_ + 1; }

  std::uint64_t push(Waker handler, Payload payload = {}) {
    const std::uint64_t id = ++last_id_;
    entries_.push_back(Entry{id, std::move(handler), std::move(payload)});
    return id;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  std::optional<Entry> pop_front() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  std::vector<Waker> take_all_handlers() {
    std::vector<Waker> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.handler));
    entries_.clear();
    return out;
  }

  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

  // Removes and returns, in queue order, every entry whose payload satisfies `pred`.
  template <class Pred>
  std::vector<Entry> take_if(Pred pred) {
    std::vector<Entry> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(std::as_const(it->payload))) {
        out.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  const std::list<Entry>& entries() const { return entries_; }

 private:
  std::list<Entry> entries_;
  std::uint64_t last_id_ = 0;
};

// Parks `handler` at the end of `list` (a member of `Core`, guarded by `Core::mutex`) and
// installs its cancellation handler. Call it with the owner's mutex held.
template <class Core, class Payload>
std::uint64_t park(Waker handler, const std::shared_ptr<Core>& core,
                   WaitList<Payload> Core::*list, Payload payload = {}) {
  auto slot = handler.cancellation_slot();
  std::weak_ptr<Core> weak_core = core;
  handler.register_drop([weak_core, list, id = ((*core).*list).next_id()] {
    if (auto c = weak_core.lock()) {
      std::optional<typename WaitList<Payload>::Entry> entry;
      {
        std::lock_guard lock(c->mutex);
        entry = ((*c).*list).take(id);
      }
      // `entry` is destroyed here, outside the lock, without resuming the coroutine.
    }
  });
  const std::uint64_t id = ((*core).*list).push(std::move(handler), std::move(payload));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Core>(core), list, id](boost::asio::cancellation_type type) {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial |
                   cancellation_type::total)) == cancellation_type::none) {
        return;
      }
      auto c = weak.lock();
      if (!c) return;
      std::optional<typename WaitList<Payload>::Entry> entry;
      {
        std::lock_guard lock(c->mutex);
        entry = ((*c).*list).take(id);
      }
      if (entry) complete(std::move(entry->handler), boost::asio::error::operation_aborted);
    });
  }
  return id;
}

// Starts a wait that `init(handler)` either completes at once or parks; the result is the
// code it was completed with, as a value.
template <class Init>
auto initiate_wait(Init& init) {
  return boost::asio::async_initiate<const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                     void(boost::system::error_code)>(
      [&init](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        init(Waker(Waker::Handler(std::move(handler)), std::move(executor)));
      },
      boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Awaits a wait that `init(handler)` either completes at once or parks, and returns the code
// it was completed with. operation_aborted (the wait was cancelled) is thrown as
// boost::system::system_error, the Asio convention, so that a cancelled wait unwinds.
template <class Init>
boost::asio::awaitable<boost::system::error_code> wait_for(Init init) {
  auto [ec] = co_await initiate_wait(init);
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

// The same, for the forms that take `cancel_quietly`: a cancelled wait just ends.
template <class Init>
boost::asio::awaitable<void> wait_for_quietly(Init init) {
  (void)co_await initiate_wait(init);
}

}  // namespace kelvra_core::util::detail
