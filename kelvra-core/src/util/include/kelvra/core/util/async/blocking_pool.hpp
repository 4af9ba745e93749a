#pragma once
// A pool of threads for blocking work (spooler commands, IPP queries, file work), so that it
// never runs on the runtime's worker threads.
//
// Guarantees:
// - co_await pool.run(fn) runs fn() on a pool thread and resumes the caller on its own
//   executor with fn's result; an exception thrown by fn is rethrown in the caller.
// - The caller's io_context counts the job as outstanding work until the caller is resumed,
//   so io_context::run() does not return while a job is in flight.
// - Blocking work cannot be interrupted: cancelling the caller has no effect, the caller
//   resumes when fn returns.
// - Threads start on demand and end after a while without work (see the constructor).
// - Jobs queue when every thread is busy. Destroying the pool waits for the running jobs;
//   jobs not yet started are dropped and their callers are destroyed without resuming.
//   stop(limit) does the same but waits for the running jobs only so long.
// - The last owner may let go of the pool inside one of its own jobs (a job that holds the
//   state that owns the pool): the pool then finishes on a thread of its own.
// - co_await pool.start(fn) starts fn() on a pool thread at once and hands back a
//   BlockingCall; co_await call.result() later gives fn's result (or rethrows), at once when fn
//   has already returned. The caller goes on meanwhile, so two blocking steps can overlap
//   without a second coroutine. Counted as outstanding work and as a job in flight, like run();
//   a call that is never awaited still runs to its end.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvra_core::util {

namespace detail {

// Counts the blocking jobs started by coroutines of one execution context and not yet handed
// back to it, so that a test runtime can tell "idle" from "waiting for a pool thread". The count
// lives apart from the context: a pool thread updates it as its very last step, when the
// context may already be gone.
class BlockingJobCount {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  void end() {
    std::lock_guard lock(mutex_);  // held while notifying: the waiter may free this next
    --in_flight_;
    cv_.notify_all();
  }
  bool idle() const {
    std::lock_guard lock(mutex_);
    return in_flight_ == 0;
  }
  std::size_t in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }
  // Blocks the calling thread until at most `n` jobs are in flight, or for `limit` at most.
  void wait_at_most(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this, n] { return in_flight_ <= n; });
  }
  // Blocks the calling thread until no job is in flight.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t in_flight_ = 0;
};

class BlockingJobs : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static inline boost::asio::execution_context::id id;

  explicit BlockingJobs(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx),
        count_(std::make_shared<BlockingJobCount>()) {}

  const std::shared_ptr<BlockingJobCount>& count() const { return count_; }

 private:
  void shutdown() override {}

  std::shared_ptr<BlockingJobCount> count_;
};

// Ends a job's count when the job is done or dropped.
class BlockingJobTicket {
 public:
  explicit BlockingJobTicket(std::shared_ptr<BlockingJobCount> count) : count_(std::move(count)) {
    count_->begin();
  }
  BlockingJobTicket(BlockingJobTicket&& o) noexcept = default;
  BlockingJobTicket& operator=(BlockingJobTicket&&) = delete;
  ~BlockingJobTicket() { release(); }
  void release() {
    if (auto c = std::exchange(count_, nullptr)) c->end();
  }

 private:
  std::shared_ptr<BlockingJobCount> count_;
};

// The pool's threads and queue, shared with its threads so that a thread can finish after the
// pool object is gone (blocking_pool.cpp).
class BlockingPoolState;

// One queued job: run() does the blocking work on a pool thread; complete() hands its result
// back to the caller. The pool counts the thread as free between the two, so a caller that
// queues its next job as soon as it is resumed finds that same thread waiting.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  virtual void complete() = 0;
  // The job could not be started (no thread): hand the failure back instead.
  virtual void fail(std::exception_ptr error) = 0;
};

}  // namespace detail

// A blocking job started by BlockingPool::start; its result is awaited once, later.
template <class R>
class BlockingCall {
 public:
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::tuple<std::exception_ptr, std::optional<Value>>;

  BlockingCall(BlockingCall&&) noexcept = default;
  BlockingCall& operator=(BlockingCall&&) noexcept = default;

  // fn's result once it has returned; resumes on the caller's executor.
  boost::asio::awaitable<R> result() {
    auto state = std::exchange(state_, nullptr);
    std::optional<Outcome> ready;
    {
      std::lock_guard lock(state->mutex);
      if (state->outcome) ready = std::move(state->outcome);
    }
    if (!ready) {
      ready.emplace(co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Outcome)>(
          [&](auto handler) {
            std::unique_lock lock(state->mutex);
            if (!state->outcome) {
              auto ex = boost::asio::get_associated_executor(handler);
              state->waiter.emplace(Waiter{std::move(handler), std::move(ex)});
              return;
            }
            Outcome outcome = std::move(*state->outcome);
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          },
          boost::asio::use_awaitable));
    }
    auto& [error, value] = *ready;
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }

 private:
  friend class BlockingPool;
  struct Waiter {
    boost::asio::any_completion_handler<void(Outcome)> handler;
    boost::asio::any_io_executor executor;  // the waiting coroutine's
  };
  struct State {
    std::mutex mutex;
    std::optional<Outcome> outcome;  // fn has returned and nobody waited yet
    std::optional<Waiter> waiter;
  };
  explicit BlockingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class BlockingPool {
 public:
  // Threads start when a job finds none free, up to max_threads, and a thread that has had no
  // job for idle_exit ends: an idle program keeps no blocking threads beyond the one its
  // periodic work reuses. The most recently freed thread takes the next job, so the surplus of
  // a burst runs out of work and ends.
  explicit BlockingPool(std::size_t max_threads = 8,
                        std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs fn() on a pool thread; resumes the caller on its own executor with the result.
  // fn is moved to the pool thread (move-only callables are fine). With GCC 12, pass a callable
  // that owns resources as a named local (`auto job = [p = std::move(p)] {...};
  // co_await pool.run(std::move(job));`): a temporary one inside the co_await expression is
  // destroyed twice by that compiler.
  // When no thread is free and none can be started, the caller gets std::system_error
  // ("OS can't spawn worker thread: ...").
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run(F fn) {
    return run_impl<R, F>(state_, std::move(fn));
  }

  // Starts fn() on a pool thread now; its result is awaited later through the BlockingCall.
  // The same rule for callables that own resources as for run().
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<BlockingCall<R>> start(F fn) {
    return start_impl<R, F>(state_, std::move(fn));
  }

  // The pool's threads now, busy or waiting for work.
  std::size_t thread_count() const;

  // Ends the pool before its owners let go of it, with a bound: queued jobs are dropped (as at
  // destruction), later ones too, and the running ones are waited for at most `limit`. True
  // when none runs any more; false when one still does (a spooler tool stuck in a frozen
  // spooler): it goes on on its thread and hands its result back when it ends, so its caller's
  // execution context must outlive it, or the program leave without it.
  bool stop(std::chrono::milliseconds limit);

 private:
  // Queues the job; on failure (no thread at all) the job is handed back failed.
  static void submit(const std::shared_ptr<detail::BlockingPoolState>& state, std::unique_ptr<detail::BlockingJob> job);

  template <class R, class F>
  static boost::asio::awaitable<R> run_impl(std::shared_ptr<detail::BlockingPoolState> state, F fn) {
    auto caller = co_await boost::asio::this_coro::executor;
    auto jobs = boost::asio::use_service<detail::BlockingJobs>(
                    boost::asio::query(caller, boost::asio::execution::context))
                    .count();
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Outcome = std::tuple<std::exception_ptr, std::optional<Value>>;
    auto [error, value] = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Outcome)>(
        [&](auto handler) {
          using Handler = decltype(handler);
          struct Job final : detail::BlockingJob {
            Job(Handler h, F f, boost::asio::executor_work_guard<boost::asio::any_io_executor> w,
                detail::BlockingJobTicket t)
                : handler(std::move(h)), fn(std::move(f)), work(std::move(w)), ticket(std::move(t)) {}
            void run() override {
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                  value.emplace();
                } else {
                  value.emplace(fn());
                }
              } catch (...) {
                error = std::current_exception();
              }
            }
            void fail(std::exception_ptr e) override {
              error = std::move(e);
              complete();
            }
            void complete() override {
              auto ex = boost::asio::get_associated_executor(handler, work.get_executor());
              boost::asio::post(ex, [handler = std::move(handler),
                                     result = Outcome(error, std::move(value))]() mutable {
                std::move(handler)(std::move(result));
              });
              // Last: a test runtime treats the job as done once the count drops.
              work.reset();
              ticket.release();
            }
            Handler handler;
            F fn;
            boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
            detail::BlockingJobTicket ticket;
            std::exception_ptr error;
            std::optional<Value> value;
          };
          submit(state, std::make_unique<Job>(std::move(handler), std::move(fn), boost::asio::make_work_guard(caller),
                                              detail::BlockingJobTicket(jobs)));
        },
        boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }

  template <class R, class F>
  static boost::asio::awaitable<BlockingCall<R>> start_impl(std::shared_ptr<detail::BlockingPoolState> pool, F fn) {
    using Call = BlockingCall<R>;
    auto caller = co_await boost::asio::this_coro::executor;
    auto jobs = boost::asio::use_service<detail::BlockingJobs>(
                    boost::asio::query(caller, boost::asio::execution::context))
                    .count();
    struct Job final : detail::BlockingJob {
      Job(std::shared_ptr<typename Call::State> s, F f,
          boost::asio::executor_work_guard<boost::asio::any_io_executor> w, detail::BlockingJobTicket t)
          : state(std::move(s)), fn(std::move(f)), work(std::move(w)), ticket(std::move(t)) {}
      void run() override {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            std::get<1>(outcome).emplace();
          } else {
            std::get<1>(outcome).emplace(fn());
          }
        } catch (...) {
          std::get<0>(outcome) = std::current_exception();
        }
      }
      void fail(std::exception_ptr e) override {
        std::get<0>(outcome) = std::move(e);
        complete();
      }
      void complete() override {
        std::unique_lock lock(state->mutex);
        if (state->waiter) {
          auto handler = std::move(state->waiter->handler);
          auto ex = std::move(state->waiter->executor);
          state->waiter.reset();
          lock.unlock();
          boost::asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        } else {
          state->outcome = std::move(outcome);  // taken by result() without a wait
          lock.unlock();
        }
        // Last: a test runtime treats the job as done once the count drops.
        work.reset();
        ticket.release();
      }
      std::shared_ptr<typename Call::State> state;
      F fn;
      boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
      detail::BlockingJobTicket ticket;
      typename Call::Outcome outcome;
    };
    auto state = std::make_shared<typename Call::State>();
    submit(pool, std::make_unique<Job>(state, std::move(fn), boost::asio::make_work_guard(caller),
                                       detail::BlockingJobTicket(jobs)));
    co_return Call(std::move(state));
  }

  std::shared_ptr<detail::BlockingPoolState> state_;
};

// Blocks the calling thread until every blocking job started from coroutines of `context` has
// handed its result back to it. Call it before a stopped context is destroyed while such jobs
// may still run: a job ending later would hand its result to a context that no longer exists.
inline void wait_for_blocking_jobs(boost::asio::execution_context& context) {
  boost::asio::use_service<detail::BlockingJobs>(context).count()->wait_idle();
}

}  // namespace kelvra_core::util
