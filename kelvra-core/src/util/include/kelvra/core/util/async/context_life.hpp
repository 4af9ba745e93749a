#pragma once
// Work that a thread of our own (the HTTP transfer thread) hands back to an execution context
// may outlive that context: the program quits with a transfer in flight. Handing it over then,
// or even destroying its handler or its work guard, would touch the freed context. ContextLife
// says whether the context is still there and keeps it there while a hand-off runs: the
// context's destruction begins by taking the same lock.
//
//   auto life = context_life(asio::query(executor, asio::execution::context));  // while alive
//   ...
//   if (!life->run_while_alive([&] { post(executor, ...); executor = {}; })) life->abandon(...);
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kelvra_core::util {

class ContextLife {
 public:
  // Runs fn and returns true while the context is there; returns false, fn not run, once its
  // destruction has begun.
  template <class Fn>
  bool run_while_alive(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    std::forward<Fn>(fn)();
    return true;
  }

  // Keeps `value` (a handler or work guard of a gone context) for the rest of the program
  // without destroying it, since its destructor would reach into that context. Held where leak
  // checkers see it, as it is kept on purpose.
  template <class T>
  static void abandon(T&& value) {
    keep_forever(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
  }

  // The context's destruction has begun (its service's shutdown).
  void end() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  static void keep_forever(std::shared_ptr<void> value);

  std::mutex mutex_;
  bool alive_ = true;
};

namespace detail {

class ContextLifeService : public boost::asio::execution_context::service {
 public:
  using key_type = ContextLifeService;
  static inline boost::asio::execution_context::id id;

  explicit ContextLifeService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), life_(std::make_shared<ContextLife>()) {}

  const std::shared_ptr<ContextLife>& life() const { return life_; }

 private:
  // A context shuts its services down newest first, so this runs before its scheduler goes.
  void shutdown() override { life_->end(); }

  std::shared_ptr<ContextLife> life_;
};

}  // namespace detail

// The life of `context`; ask for it while the context is certainly there.
inline std::shared_ptr<ContextLife> context_life(boost::asio::execution_context& context) {
  return boost::asio::use_service<detail::ContextLifeService>(context).life();
}

}  // namespace kelvra_core::util
