#pragma once
// Shared: the one state object of the agent, owned by the agent core and handed to every
// task through shared ownership; the window's and the tray's commands reach it through the core.
//
// Locks of Shared and what each guards:
//   pending_accounts  the start-up account list (filled at set-up, taken by start_agent_tasks)
//   view              ViewState: account entries, release on offer, QR pairing, notice,
//                     generation counter, latest run gates
//   tray              the tray handles
//   power             the power receiver and the sleep-delay holder
//   code_session      the kept code-pairing session
// Rules:
//   - No lock is held while waiting for anything (a service call, a timer, a channel send
//     that can wait, the main thread). Copy senders and values under the lock, use them after.
//   - The tray is changed on the main thread, after the `tray` lock is released; nothing
//     waits for the main thread (changes are posted, the latest look wins).
//   - No two locks of Shared are held at once. The one nesting is the account store's lock,
//     then `view` (see account_store.hpp): store writers check the entries while they write.
//   - The only send under `view` is the non-waiting Stop of add_account.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvra/agent/platform/power_events.hpp"
#include "kelvra/agent/state/account_client.hpp"
#include "kelvra/agent/state/account_store.hpp"
#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/device_info.hpp"
#include "kelvra/core/api/pairing_records.hpp"
#include "kelvra/core/api/realtime_config.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/printing/print_backend.hpp"
#include "kelvra/core/realtime/event.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/watch.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::state {

// The open QR pairing. `poll_secret` never leaves the agent.
struct ReversePairing {
  std::string code;
  std::string qr_svg;
  std::string expires_at;
  std::string poll_secret;
  friend bool operator==(const ReversePairing&, const ReversePairing&) = default;
};

// The tray's icon and its "status" and "update" items.
using TrayHandles = std::shared_ptr<TrayControls>;

// What the tray shows for a window state.
struct TrayLook {
  std::string status;   // the "status" item's text
  std::string tooltip;  // "Kelvra – " + status
  bool alert = false;   // the red picture
  bool is_template = true;
  friend bool operator==(const TrayLook&, const TrayLook&) = default;
};

// The tray's look, latest first: publishers leave the look they want here and return; the one
// main-thread call queued at a time shows whatever is latest when it runs, and notes it as
// shown in the same step, so two publishes that cross cannot leave the note a look behind.
struct TrayLookQueue {
  std::mutex mutex;
  std::optional<std::pair<TrayHandles, TrayLook>> wanted;  // not yet taken by the main thread
  bool call_queued = false;
  // What the main thread last put on the tray, and on which handles: a look that changes
  // nothing there (an engine republishes its status at every printer check) wakes nobody.
  const TrayControls* shown_on = nullptr;
  std::optional<TrayLook> shown;
};

// One running account, tied to one engine run by its command sender and generation.
struct AccountEntry {
  std::string computer_id;
  std::string computer_name;
  kelvra_core::api::RealtimeConfig realtime;
  std::string device_token;
  std::optional<std::string> account_email;
  kelvra_core::engine::EngineStatus engine_status;
  std::vector<std::string> members;
  kelvra_core::util::Sender<kelvra_core::engine::EngineCommand> command_tx;
  std::uint64_t generation = 0;
  // The engine has ended without reaching the service (its stored token, or the service key,
  // cannot be sent) and nothing retries: the last error says what the user has to do.
  bool needs_action = false;
};

struct ViewState {
  std::vector<AccountEntry> accounts;  // in the order added; a replaced account keeps its place
  std::optional<kelvra_core::api::Release> update;
  std::optional<ReversePairing> reverse;
  std::optional<std::string> notice;
  std::uint64_t next_generation = 0;  // the last generation given out
  // The gate of the latest run of each computer id (see RunGate).
  std::map<std::string, kelvra_core::util::WatchReceiver<bool>> last_runs;
};

// How an account engine task ended.
enum class AccountRunEnd { Stopped, Revoked, RevokedAtStart, NoTempFolder, UnusableCredential };

// Where the agent's tasks run and what they reach outside the process. The product fills it
// with the real runtime, the service, CUPS and the realtime channel; tests with fakes.
struct AgentServices {
  boost::asio::any_io_executor executor;
  std::shared_ptr<kelvra_core::util::Clock> clock;
  std::shared_ptr<kelvra_core::util::BlockingPool> blocking;
  // The hand-overs' own pool (may be null: they run on `blocking`); see AgentCore.
  std::shared_ptr<kelvra_core::util::BlockingPool> handovers;
  std::function<AccountClient(const kelvra_core::api::BackendConfig&, std::string device_token)> connect;
  std::function<std::shared_ptr<kelvra_core::printing::PrintBackend>()> print_backend;
  // The spooler's job events, one subscription for every engine (may be null: watches poll alone).
  std::shared_ptr<kelvra_core::engine::SpoolerEvents> spooler_events;
  // The printer listing every engine's printer sync uses, so that engines asking at the same
  // moment ask the spooler once (may be null: each engine lists on its own).
  std::shared_ptr<kelvra_core::engine::SharedPrinterListing> printer_listing;
  std::function<boost::asio::awaitable<void>(kelvra_core::api::RealtimeConfig,
                                             kelvra_core::util::Sender<kelvra_core::realtime::RealtimeEvent>)>
      realtime;
  // Told when an account engine task ends (may be empty); called on a runtime thread.
  std::function<void(const std::string& computer_id, std::uint64_t generation, AccountRunEnd end)> run_ended;
};

// The real service, CUPS and realtime channel on `executor`, with the real clock.
AgentServices product_services(boost::asio::any_io_executor executor,
                               std::shared_ptr<kelvra_core::util::BlockingPool> blocking);

// Two runs of one computer id never overlap (they share its journal and temporary folder):
// each run holds its gate until it has let its engine go, and waits for the gate of the run
// before it. Gates are handed out under `view`, in generation order.
struct RunGate {
  kelvra_core::util::WatchSender<bool> own;
  std::optional<kelvra_core::util::WatchReceiver<bool>> previous;
};

// Waits until the previous run has let go (at once when there was none).
boost::asio::awaitable<void> wait_for_previous_run(std::optional<kelvra_core::util::WatchReceiver<bool>> previous);

struct SharedParts {
  std::filesystem::path data_dir;
  std::filesystem::path spool_dir;
  kelvra_core::api::BackendConfig backend_config;
  kelvra_core::api::DeviceInfo device_info;
  bool use_keychain = true;
  std::shared_ptr<platform::SecretStore> secrets;  // null: no Secret Service
  AgentServices services;
};

struct Shared {
  explicit Shared(SharedParts parts);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::filesystem::path data_dir;
  const std::filesystem::path spool_dir;
  const kelvra_core::api::BackendConfig backend_config;
  const kelvra_core::api::DeviceInfo device_info;
  AccountStore account_store;
  const AgentServices services;

  // Copies go to the power observer; sending never waits.
  const kelvra_core::util::Sender<kelvra_core::engine::PowerEvent> power_tx;

  std::mutex pending_accounts_mutex;
  std::vector<Registration> pending_accounts;

  std::mutex view_mutex;
  ViewState view;

  std::mutex tray_mutex;
  std::optional<TrayHandles> tray;

  // Held apart from Shared: the main-thread call that empties it may outlive a publisher.
  const std::shared_ptr<TrayLookQueue> tray_looks = std::make_shared<TrayLookQueue>();

  // Present from set-up until start_agent_tasks takes them.
  std::mutex power_mutex;
  std::optional<kelvra_core::util::Receiver<kelvra_core::engine::PowerEvent>> power_rx;
  std::shared_ptr<platform::PowerObserver> power_observer;

  std::mutex code_session_mutex;
  std::optional<kelvra_core::api::PairingSession> code_session;

  // Serialises the read and write of notified_version (two engines may start together).
  std::mutex notified_version_mutex;

 private:
  using PowerChannel = std::pair<kelvra_core::util::Sender<kelvra_core::engine::PowerEvent>,
                                 kelvra_core::util::Receiver<kelvra_core::engine::PowerEvent>>;
  Shared(SharedParts parts, PowerChannel power);
};

void set_tray_handles(Shared& shared, TrayHandles handles);

bool is_paired(Shared& shared);

// The labels of an account's members: each member object's "email", marked when "paused".
std::vector<std::string> member_labels(const std::vector<nlohmann::json>& members);

}  // namespace kelvra_agent::state
