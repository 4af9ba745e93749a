/*
 * Runs GLib work on one dedicated thread whose private main context is its thread-default, so
 * sources attached to that context are dispatched there. post() queues a heap copy of the work,
 * which the context deletes after it runs. run() queues the work with a record on the caller's
 * stack and blocks on a condition variable until the thread marks it done. The destructor asks the
 * loop to quit through the same queue, joins, and only then frees the loop and context.
 */
#include "dbus_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace kelvra_agent::platform {

namespace {

struct Waited {
  explicit Waited(const std::function<void()>& w) : work(w) {}
  // A reference, not a copy: run() keeps the caller's function alive by waiting until it has run.
  const std::function<void()>& work;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

}  // namespace

DbusThread& DbusThread::instance() {
  static DbusThread thread;
  return thread;
}

DbusThread::DbusThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kelvra-dbus");  // found by name in /proc
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // GDBus hands back the resources of connections, subscriptions and proxies through idle
    // callbacks on this context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
}

DbusThread::~DbusThread() {
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // Joined before the unrefs, because the thread still uses the loop and context while it drains.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void DbusThread::post(std::function<void()> work) {
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void DbusThread::run(const std::function<void()>& work) {
  Waited waited(work);
  g_main_context_invoke(context_, [](gpointer data) -> gboolean {
    auto* w = static_cast<Waited*>(data);
    w->work();
    // The caller may destroy `w` as soon as it sees `done`.
    std::lock_guard lock(w->mutex);
    w->done = true;
    w->finished.notify_all();
    return G_SOURCE_REMOVE;
  }, &waited);
  std::unique_lock lock(waited.mutex);
  waited.finished.wait(lock, [&] { return waited.done; });
}

}  // namespace kelvra_agent::platform
