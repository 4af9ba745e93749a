/*
 * Runs each paired account. add_account gives a run a command channel and a gate, replaces any
 * earlier run of the same computer, and starts run_account_engine on the runtime. A run checks its
 * credentials, fetches the session, waits for the previous run of that computer to end, loads
 * their shared journal, and runs the engine until it stops or is revoked. Realtime events and
 * status changes travel through companion tasks. save_pairing writes a new pairing's token and
 * record under the store lock before starting its run, and start_agent_tasks launches the accounts
 * waiting at start-up along with the power and release tasks.
 */
#include "kelvra/agent/state/accounts.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "kelvra/agent/state/engine_commands.hpp"
#include "kelvra/agent/state/account_removal.hpp"
#include "kelvra/agent/state/release_version.hpp"
#include "kelvra/agent/state/update_offer.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "kelvra/core/api/request_path.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/util/log.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "kelvra/core/util/sanitize_id.hpp"
#include "kelvra/core/util/text.hpp"
#include "kelvra/core/util/write_atomic.hpp"
#include "log_target.hpp"

namespace kelvra_agent::state {

namespace api = kelvra_core::api;
namespace engine = kelvra_core::engine;
namespace fs = std::filesystem;
namespace log = kelvra_core::util::log;
namespace realtime = kelvra_core::realtime;
namespace util = kelvra_core::util;

namespace {

// The window's error for an account whose stored device token cannot be sent (or is missing).
constexpr const char* kDamagedTokenText = "Bu hesabın kayıtlı anahtarı bozuk. Hesabı kaldırıp yeniden eşleştirin.";

// Starts a task on the agent's runtime; an exception that ends it is logged, not lost.
template <class T>
void spawn(Shared& shared, boost::asio::awaitable<T> task, std::string_view what) {
  // The completion handler ignores any result value, and only exceptions derived from
  // std::exception are caught and logged.
  boost::asio::co_spawn(shared.services.executor, std::move(task),
                        [what = std::string(what)](std::exception_ptr error, auto&&...) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            log::error(kTarget, "{} ended: {}", what, e.what());
                          }
                        });
}

// Sends Stop when the old engine's channel has room: its run must end before the new one
// loads the journal they share.
boost::asio::awaitable<void> send_stop_when_room(util::Sender<engine::EngineCommand> commands) {
  (void)co_await commands.send(engine::EngineCommand::Stop{});
}

// Matches id and generation together, so an update meant for a replaced run never touches the
// entry that replaced it.
AccountEntry* find_run(ViewState& view, std::string_view computer_id, std::uint64_t generation) {
  for (AccountEntry& e : view.accounts) {
    if (e.computer_id == computer_id && e.generation == generation) return &e;
  }
  return nullptr;
}

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  // A non-object value, a missing key or a non-string member gives nothing, so the stored detail
  // stays as it was.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes the session's account details into the entry of this run and the store.
void apply_session_details(Shared& shared, std::string_view computer_id, std::uint64_t generation,
                           const api::SessionInfo& session) {
  std::optional<std::string> email = string_member(session.account, "email");
  std::optional<std::string> name = string_member(session.computer, "name");
  std::vector<std::string> members = member_labels(session.members);

  // Store lock before view lock, the same order forget_unless_paired_again uses, so the two paths
  // cannot wait on each other.
  std::lock_guard store_lock(shared.account_store.lock);
  std::optional<Registration> stored;
  {
    std::lock_guard view_lock(shared.view_mutex);
    if (AccountEntry* entry = find_run(shared.view, computer_id, generation)) {
      entry->members = std::move(members);
      if (email) entry->account_email = std::move(email);
      if (name) entry->computer_name = std::move(*name);
      // The registration is copied while the view is locked, so the file gets what the entry held
      // at that moment; the token is dropped when the list is written.
      stored = Registration{entry->computer_id, entry->computer_name, entry->realtime, entry->account_email,
                            entry->device_token};
    }
  }
  // The store lock keeps other writers out while the file is rewritten.
  if (stored) (void)update_account_locked(shared.data_dir, *stored);
}

// Why the account's device token or the service's anon key cannot be sent in a request header
// (naming where the value came from, never the value), or nothing. Such an account's calls
// would all fail before they leave the computer.
std::optional<std::string> unusable_credential(Shared& shared, std::string_view computer_id, std::string_view token) {
  // The anon key is checked first: a bad key stops every account, and the message then names
  // config.json instead of a token.
  if (auto problem = api::header_value_problem(shared.backend_config.anon_key)) {
    return "the anon key in " + (shared.data_dir / "config.json").string() + " holds " + *problem;
  }
  // Example: an empty own token file gives "no device token: <data>/.device_token-<id> is empty",
  // with the origin recorded when the token was read.
  if (token.empty()) return "no device token: " + token_origin(shared.account_store, computer_id);
  if (auto problem = api::header_value_problem(token)) {
    return "the device token from " + token_origin(shared.account_store, computer_id) + " holds " + *problem;
  }
  return std::nullopt;
}

// handle_account_revoked on the blocking pool: it deletes the keyring item and the stored
// record, which may wait for the Secret Service.
boost::asio::awaitable<void> revoke_on_pool(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                            std::string computer_id, std::uint64_t generation) {
  // The pool handle is copied out before shared is moved into the lambda.
  auto blocking = shared->services.blocking;
  auto revoke = [shared = std::move(shared), app = std::move(app), computer_id = std::move(computer_id), generation] {
    handle_account_revoked(shared, *app, computer_id, generation);
  };
  co_await blocking->run(std::move(revoke));
}

// The account's temporary print folder, private to its owner: documents being printed are
// not for other local users.
std::error_code make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  // chmod gives 0700 whatever the umask allowed; only the last folder is changed, and parents made
  // above keep their modes.
  if (::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

// Example: 5 becomes 20, 3600 becomes 600, and 60 stays 60.
std::uint64_t clamp_heartbeat_seconds(std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 20, 600); }

void add_account(const std::shared_ptr<Shared>& shared, const std::shared_ptr<AppHandle>& app,
                 Registration registration) {
  // The run's commands come on a new channel; the gate's sender goes to the run and its receiver
  // is stored for the next run of this computer.
  auto [commands_tx, commands_rx] = util::make_channel<engine::EngineCommand>(engine::kCommandChannelCapacity);
  auto [gate_tx, gate_rx] = util::make_watch(false);
  std::uint64_t generation = 0;
  std::optional<util::WatchReceiver<bool>> previous;
  util::Sender<engine::EngineCommand> stop_later;
  {
    std::lock_guard lock(shared->view_mutex);
    // Generations start at 1 and grow with every run of any computer, so no two runs share one.
    generation = ++shared->view.next_generation;
    AccountEntry entry{registration.computer_id, registration.computer_name, registration.realtime,
                       registration.device_token, registration.account_email, engine::EngineStatus{}, {},
                       commands_tx, generation};
    auto& accounts = shared->view.accounts;
    auto old = std::find_if(accounts.begin(), accounts.end(),
                            [&](const AccountEntry& e) { return e.computer_id == registration.computer_id; });
    if (old != accounts.end()) {
      // Stop is tried without waiting while the lock is held; when the old run's channel is full,
      // its sender is kept so that a task can send Stop once there is room.
      if (old->command_tx.try_send(engine::EngineCommand::Stop{}) == util::TrySendResult::Full) {
        stop_later = std::move(old->command_tx);
      }
      *old = std::move(entry);
    } else {
      accounts.push_back(std::move(entry));
    }
    auto& last = shared->view.last_runs;
    // The earlier receiver is taken out and the new one stored, so each run waits only on the run
    // just before it.
    if (auto it = last.find(registration.computer_id); it != last.end()) {
      previous.emplace(std::move(it->second));
      it->second = std::move(gate_rx);
    } else {
      last.emplace(registration.computer_id, std::move(gate_rx));
    }
  }
  // The task starts only for a sender kept above that is still open.
  if (!stop_later.is_closed()) spawn(*shared, send_stop_when_room(std::move(stop_later)), "stop of a replaced run");

  boost::asio::co_spawn(
      shared->services.executor,
      run_account_engine(shared, app, registration.computer_id, registration.realtime,
                         std::move(registration.device_token), generation,
                         RunGate{std::move(gate_tx), std::move(previous)}, commands_tx, std::move(commands_rx)),
      [shared, id = registration.computer_id, generation](std::exception_ptr error, AccountRunEnd end) {
        // A thrown exception is logged and reported as Stopped; run_ended is called only when it
        // is set.
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            log::error(kTarget, "account engine task ended: {}", e.what());
          }
          end = AccountRunEnd::Stopped;
        }
        if (shared->services.run_ended) shared->services.run_ended(id, generation, end);
      });
}

void start_agent_tasks(const std::shared_ptr<Shared>& shared, const std::shared_ptr<AppHandle>& app) {
  std::optional<util::Receiver<engine::PowerEvent>> power;
  std::shared_ptr<platform::PowerObserver> observer;
  {
    std::lock_guard lock(shared->power_mutex);
    // The power receiver is taken out, so a later call finds nothing and starts no second fan-out.
    power = std::exchange(shared->power_rx, std::nullopt);
    observer = shared->power_observer;
  }
  if (power) spawn(*shared, fan_out_power_signals(std::move(*power), shared, std::move(observer)), "power fan-out");

  std::vector<Registration> pending;
  {
    std::lock_guard lock(shared->pending_accounts_mutex);
    pending = std::exchange(shared->pending_accounts, {});
  }
  // With no accounts waiting, the state is published here so that the window still gets one.
  if (pending.empty()) {
    publish_state(*app, *shared);
  } else {
    for (Registration& r : pending) add_account(shared, app, std::move(r));
  }
  spawn(*shared, release_check_loop(shared, app), "release check");
}

util::Status<std::string> save_pairing(const std::shared_ptr<Shared>& shared, const std::shared_ptr<AppHandle>& app,
                                       api::PairingResult result) {
  std::optional<std::string> known_email;
  {
    std::lock_guard lock(shared->view_mutex);
    for (const AccountEntry& e : shared->view.accounts) {
      if (e.computer_id == result.computer_id) {
        known_email = e.account_email;
        break;
      }
    }
  }
  // An email known from an earlier run of this computer is kept when the pairing answer carries
  // none.
  Registration registration{result.computer_id, result.computer_name, result.realtime,
                            result.email ? result.email : known_email, result.device_token};

  AccountStore& store = shared->account_store;
  // Held until the account is entered, so a revocation of an older run of the same computer
  // sees the new entry and leaves the new record and token alone.
  std::lock_guard store_lock(store.lock);

  std::vector<Registration> list;
  {
    auto bytes = util::read_file(store.data_dir / "accounts.json");
    // A read error other than a missing file ends the pairing before anything is written.
    if (!bytes && bytes.error() != std::errc::no_such_file_or_directory) return util::Err(bytes.error().message());
    list = load_accounts(store.data_dir);
  }
  const fs::path old_token_path = store.data_dir / ".device_token";
  auto old_token = util::read_file(old_token_path);

  // When the one listed account is another computer that still relies on the shared .device_token,
  // its token is copied into that account's own file first, because the shared file is removed
  // below. An own file that already exists is left alone.
  if (list.size() == 1 && old_token && util::is_valid_utf8(*old_token) &&
      list.front().computer_id != registration.computer_id) {
    const fs::path their_path = device_token_path(store.data_dir, list.front().computer_id);
    struct stat st {};
    if (::stat(their_path.c_str(), &st) != 0) {
      // Written private and trimmed of white space, as read_token_text would trim it when reading.
      if (auto ec = util::write_atomic(their_path, util::trim(*old_token), util::FileAccess::Private)) {
        return util::Err(ec.message());
      }
    }
  }

  const fs::path token_path = device_token_path(store.data_dir, registration.computer_id);
  bool in_keychain = false;
  if (store.use_keychain && store.secrets) {
    // The keychain is written only with use_keychain on; if the write fails, the token falls back
    // to its file.
    in_keychain = store.secrets->write(registration.computer_id, registration.device_token).ok();
  }
  note_token_origin(store, registration.computer_id,
                    in_keychain ? secret_item_origin(registration.computer_id) : token_path.string());
  if (in_keychain) {
    // A stale token file would be read after the keychain failed at some later start.
    std::error_code ec;
    fs::remove(token_path, ec);
  } else {
    if (auto ec = util::write_atomic(token_path, registration.device_token, util::FileAccess::Private)) {
      return util::Err(ec.message());
    }
    // The keychain is read first at start: an older token there must not win.
    if (store.secrets) (void)store.secrets->remove(registration.computer_id);
  }

  Registration stored = registration;
  // The copy kept in the list goes without its token, which lives only in the keychain or its own
  // file.
  stored.device_token.clear();
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const Registration& r) { return r.computer_id == registration.computer_id; });
  if (same != list.end()) {
    *same = stored;
  } else {
    list.push_back(stored);
  }
  // A failed save returns its text and starts no run, even though the token is already stored.
  if (auto ec = save_accounts(store.data_dir, list)) return util::Err(ec.message());

  std::error_code ignored;
  // The shared token file goes only after the list is saved, and only after any account still
  // using it has been given its own copy.
  fs::remove(old_token_path, ignored);

  {
    std::lock_guard lock(shared->view_mutex);
    // The pairing is complete, so the view's reverse and notice are cleared before the run starts.
    shared->view.reverse.reset();
    shared->view.notice.reset();
  }
  add_account(shared, app, std::move(registration));
  return util::Unit{};
}

boost::asio::awaitable<AccountRunEnd> run_account_engine(std::shared_ptr<Shared> shared,
                                                         std::shared_ptr<AppHandle> app, std::string computer_id,
                                                         api::RealtimeConfig realtime_config, std::string device_token,
                                                         std::uint64_t generation, RunGate gate,
                                                         util::Sender<engine::EngineCommand> commands_tx,
                                                         util::Receiver<engine::EngineCommand> commands_rx) {
  const AgentServices& services = shared->services;
  // A bad credential still waits for the previous run before ending, so the next run's gate opens
  // in order.
  if (auto problem = unusable_credential(*shared, computer_id, device_token)) {
    log::error(kTarget, "account {} cannot reach the service: {}", computer_id, *problem);
    // The same test as the first check in unusable_credential, used here to choose the window's
    // text.
    const bool key_at_fault = !api::is_valid_header_value(shared->backend_config.anon_key);
    {
      std::lock_guard lock(shared->view_mutex);
      if (AccountEntry* entry = find_run(shared->view, computer_id, generation)) {
        entry->engine_status.last_error = key_at_fault ? tr("Kurulum eksik") : tr(kDamagedTokenText);
        entry->needs_action = true;
      }
    }
    publish_state(*app, *shared);
    co_await wait_for_previous_run(std::move(gate.previous));
    co_return AccountRunEnd::UnusableCredential;
  }
  AccountClient service = services.connect(shared->backend_config, std::move(device_token));

  engine::EngineConfig config;
  auto session = co_await service.session->fetch_session();
  // A failed fetch that is not a revocation does not end the run: the engine starts with the
  // default config and the stored realtime settings.
  if (session.ok()) {
    const api::SessionInfo& info = session.value();
    // Example: a heartbeat of 10 seconds from the service becomes 20.
    config.heartbeat_interval = std::chrono::seconds(clamp_heartbeat_seconds(info.heartbeat_seconds));
    realtime_config = info.realtime;
    std::optional<api::Release> offer;
    if (info.latest_release && is_newer_release(info.latest_release->version)) offer = info.latest_release;
    // Files (and a store lock a pairing may hold while the keyring is silent) are waited for
    // on the pool: the runtime thread carries every engine.
    auto apply = [shared, app, computer_id, generation, info, offer = std::move(offer)]() mutable {
      set_available_update(*shared, *app, std::move(offer));
      apply_session_details(*shared, computer_id, generation, info);
    };
    // The engine does not start until the update offer and the session details have been applied.
    co_await services.blocking->run(std::move(apply));
  } else if (session.error().is<api::ApiError::Revoked>()) {
    co_await revoke_on_pool(shared, app, computer_id, generation);
    // The next run waits on this run's gate alone: it opens only once the run before is gone.
    co_await wait_for_previous_run(std::move(gate.previous));
    co_return AccountRunEnd::RevokedAtStart;
  }

  std::shared_ptr<kelvra_core::printing::PrintBackend> backend = services.print_backend();

  // The journal is loaded only after the previous run of this computer has ended, because both
  // runs use the same journal file.
  co_await wait_for_previous_run(std::move(gate.previous));
  engine::Journal journal = engine::journal_load(engine::journal_path(shared->data_dir, computer_id));

  // Each computer has its own spool folder under spool_dir, named by its sanitised id.
  const fs::path temp_dir = shared->spool_dir / util::sanitize_id(computer_id);
  if (auto ec = make_private_folder(temp_dir)) {
    log::error(kTarget, "temp area: {}", ec.message());
    co_return AccountRunEnd::NoTempFolder;
  }

  auto [status_tx, status_rx] = util::make_watch(engine::EngineStatus{});
  // The gate opens when the engine is gone: its job tasks may outlive this task.
  auto own_gate = std::make_shared<std::optional<util::WatchSender<bool>>>(std::move(gate.own));
  auto eng = std::shared_ptr<engine::Engine>(
      new engine::Engine(engine::EngineParts{temp_dir, shared->device_info, config, service.agent, backend,
                                             std::move(status_tx), std::move(journal), services.clock,
                                             services.blocking, services.spooler_events,
                                             services.printer_listing, services.handovers}),
      [own_gate](engine::Engine* e) {
        delete e;
        own_gate->reset();
      });

  // Realtime events pass through a channel of 32 from the supervisor to the forwarder.
  auto [events_tx, events_rx] = util::make_channel<realtime::RealtimeEvent>(32);
  spawn(*shared, services.realtime(realtime_config, std::move(events_tx)), "realtime supervisor");
  spawn(*shared, forward_realtime_events(std::move(events_rx), commands_tx), "realtime forwarder");
  spawn(*shared, follow_engine_status(app, shared, computer_id, generation, std::move(status_rx)), "status follower");
  publish_state(*app, *shared);

  // The engine and its command receiver are handed over; true means the service revoked the device
  // while it ran.
  const bool revoked = co_await engine::Engine::run(std::move(eng), std::move(commands_rx));
  if (revoked) {
    co_await revoke_on_pool(shared, app, computer_id, generation);
    co_return AccountRunEnd::Revoked;
  }
  co_return AccountRunEnd::Stopped;
}

boost::asio::awaitable<void> forward_realtime_events(util::Receiver<realtime::RealtimeEvent> events,
                                                     util::Sender<engine::EngineCommand> commands) {
  for (;;) {
    std::optional<realtime::RealtimeEvent> event = co_await events.recv();
    // An empty result means every sender has closed, so the forwarder ends.
    if (!event) co_return;
    engine::EngineCommand command = engine::EngineCommand::Realtime{std::move(*event)};
    const bool sent = co_await commands.send(std::move(command));
    // A false send means the engine's receiver is gone, so the loop ends instead of reading more
    // events.
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> follow_engine_status(std::shared_ptr<AppHandle> app, std::shared_ptr<Shared> shared,
                                                  std::string computer_id, std::uint64_t generation,
                                                  util::WatchReceiver<engine::EngineStatus> status) {
  for (;;) {
    const bool more = co_await status.changed();
    // A false result ends the follower once the status sender has gone with the engine.
    if (!more) co_return;
    engine::EngineStatus copy = status.borrow_and_update();
    {
      std::lock_guard lock(shared->view_mutex);
      // A replaced run's status is dropped, because find_run finds no entry with its generation.
      if (AccountEntry* entry = find_run(shared->view, computer_id, generation)) entry->engine_status = std::move(copy);
    }
    publish_state(*app, *shared);
  }
}

}  // namespace kelvra_agent::state
