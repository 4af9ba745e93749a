#pragma once
// The agent's one thread for D-Bus work: power events, notifications and the secret store run
// their calls and receive their signals in its GLib main context. It is a thread of its own, not
// the GTK main loop, because the secret store's callers wait for their calls from blocking-pool
// threads while the GTK main thread may itself be waiting for one of those.
#include <glib.h>

#include <functional>
#include <thread>

namespace kelvra_agent::platform {

class DbusThread {
 public:
  // Started on first use; stopped when the program ends, after everything that uses it.
  static DbusThread& instance();

  DbusThread(const DbusThread&) = delete;
  DbusThread& operator=(const DbusThread&) = delete;

  // The thread's context, its thread-default: GDBus and the libraries over it deliver replies
  // and signals there.
  GMainContext* context() const { return context_; }

  // Runs `work` on the thread, after everything asked for before it.
  void post(std::function<void()> work);
  // The same, and returns once `work` has run (at once when called on the thread itself).
  void run(const std::function<void()>& work);

 private:
  DbusThread();
  ~DbusThread();

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace kelvra_agent::platform
