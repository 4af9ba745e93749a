#pragma once
// The agent without its window: the asynchronous runtime and its threads, the blocking pools,
// Shared with the running accounts, and the session the front end drives (pair, unpair,
// refresh, quit, a snapshot of the state). The desktop shell is the front end over it: it
// posts the page's and the tray's commands here and shows the state the core publishes.
//
//   AgentCore core;                          // first, before the shell
//   core.open(parts);                        // at set-up: parts.services empty, the real ones
//   core.start();                            // the runtime thread (or core.run_here())
//   core.attach(app);                        // the front end: window, tray, notifications
//   core.set_tray(tray);
//   core.start_tasks(core.stored_accounts());
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::state {

class AgentCore {
 public:
  // The runtime runs on one thread: start()'s, or the caller of run_here() in its place. The
  // engines' owners rely on it (one thread reaches them, so they take no lock).
  AgentCore();
  // A core opened with `parts` at once.
  explicit AgentCore(SharedParts parts);
  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  // Makes Shared (once). Services not given in `parts` (no executor) become the real ones on
  // this core's runtime.
  void open(SharedParts parts);
  // The front end the session shows itself through (once, before any command).
  void attach(std::shared_ptr<AppHandle> front_end);

  // Null until open().
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  boost::asio::io_context& io_context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the runtime thread (once).
  void start();
  // Runs the runtime on the calling thread, until stop(); call this or start(), not both.
  void run_here();
  // Ends the runtime; waiting tasks are dropped. Joins the runtime thread.
  void stop();
  // After stop(), at quit: the blocking pools take no more work and their running jobs get
  // `limit` to end. False when one still runs (a spooler tool stuck in a frozen spooler): it
  // hands its result to this runtime when it ends, so the core must not be destroyed, and the
  // program leaves without it (the journal is written atomically: nothing is lost).
  bool stop_blocking_work(std::chrono::milliseconds limit);

  // ---- start-up (after open())

  // The stored accounts, each with its token (empty where none was found). A damaged account
  // list, kept aside, becomes the window's notice.
  std::vector<Registration> stored_accounts();
  void set_tray(TrayHandles tray);
  // Once, after attach(): sleep and wake, the power fan-out, one engine for each of `accounts`,
  // the release check.
  void start_tasks(std::vector<Registration> accounts);
  // Whether any account runs.
  bool is_paired();

  // ---- the session (after open() and attach(); each needs Shared and the front end)

  // The window state as the page reads it: the very text of the "state" event.
  std::string state_text();
  boost::asio::awaitable<FlowResult> pair_with_code(std::string code, std::optional<std::string> name);
  boost::asio::awaitable<FlowResult> start_reverse_pairing();
  void stop_reverse_pairing();
  boost::asio::awaitable<FlowResult> sign_in_password(std::string email, std::string password,
                                                      std::optional<std::string> name);
  boost::asio::awaitable<FlowResult> sign_in_oauth(std::string provider, std::optional<std::string> name);
  boost::asio::awaitable<void> unpair(std::string computer_id);
  // Posted to the runtime; they return at once.
  void refresh_printers();
  void quit();
  // The login item on or off; the state is published either way, so the page's switch shows
  // the real setting.
  kelvra_core::util::Status<std::string> set_autostart(bool enabled);
  // Opens an "https://" address in the browser.
  kelvra_core::util::Status<std::string> open_url(const std::string& url);
  // The release on offer, if any.
  std::optional<kelvra_core::api::Release> offered_update();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<kelvra_core::util::BlockingPool> blocking_;
  std::shared_ptr<kelvra_core::util::BlockingPool> handovers_;
  std::shared_ptr<Shared> shared_;
  PairingServices pairing_;  // the service of Shared's settings
  std::shared_ptr<AppHandle> front_;
  std::thread runtime_thread_;
};

}  // namespace kelvra_agent::state
