/*
 * Assembles the agent's production services (real clock, CUPS print backend and job events, shared
 * printer listing, realtime supervisor, per-account API clients) and builds the Shared state that
 * the agent's coroutines and threads use in common. The view is read and written under view_mutex
 * and the tray handles under tray_mutex. set_tray_handles and is_paired go through those locks.
 * member_labels turns account member JSON into the labels the UI lists.
 */
#include "kelvra/agent/state/shared.hpp"

#include <utility>

#include "kelvra/agent/state/texts.hpp"
#include "kelvra/core/api/api_client.hpp"
#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "kelvra/core/printing/cups/job_events.hpp"
#include "kelvra/core/realtime/supervisor.hpp"

namespace kelvra_agent::state {

namespace api = kelvra_core::api;
namespace engine = kelvra_core::engine;
namespace util = kelvra_core::util;

AccountClient connect_account(const api::BackendConfig& config, std::string device_token) {
  auto client = std::make_shared<api::ApiClient>(api::ApiClient::create(config).with_token(std::move(device_token)));
  // The same ApiClient, already carrying the device token, fills both members of AccountClient.
  return AccountClient{client, client};
}

AgentServices product_services(boost::asio::any_io_executor executor, std::shared_ptr<util::BlockingPool> blocking) {
  AgentServices s;
  s.executor = std::move(executor);
  s.clock = util::real_clock();
  s.blocking = std::move(blocking);
  s.connect = connect_account;
  // Each call of this factory makes a new CupsBackend, separate from the one the shared printer
  // listing holds.
  s.print_backend = [] { return std::make_shared<kelvra_core::printing::cups::CupsBackend>(); };
  s.spooler_events = std::make_shared<engine::SpoolerEvents>(
      s.executor, std::make_shared<kelvra_core::printing::cups::CupsJobEvents>(), s.clock, s.blocking);
  s.printer_listing = std::make_shared<engine::SharedPrinterListing>(
      std::make_shared<kelvra_core::printing::cups::CupsBackend>(), s.blocking, s.clock);
  // The lambda captures the blocking pool and hands it to each realtime supervisor it starts as
  // the lookup pool.
  s.realtime = [pool = s.blocking](api::RealtimeConfig config,
                                   util::Sender<kelvra_core::realtime::RealtimeEvent> events) {
    kelvra_core::realtime::RealtimeEnv env;
    env.lookup_pool = pool;
    return kelvra_core::realtime::realtime_supervisor(std::move(config), std::move(events), std::move(env));
  };
  return s;
}

// Returns at once when there is no previous run. Otherwise it waits until changed() yields false,
// ignoring every change that still reports more.
boost::asio::awaitable<void> wait_for_previous_run(std::optional<util::WatchReceiver<bool>> previous) {
  if (!previous) co_return;
  for (;;) {
    const bool more = co_await previous->changed();
    if (!more) co_return;
  }
}

// Delegates with a fresh unbounded power-event channel; Shared keeps both its sending and its
// receiving end.
Shared::Shared(SharedParts parts) : Shared(std::move(parts), util::make_unbounded_channel<engine::PowerEvent>()) {}

Shared::Shared(SharedParts parts, PowerChannel power)
    : data_dir(parts.data_dir),
      spool_dir(parts.spool_dir),
      backend_config(std::move(parts.backend_config)),
      device_info(std::move(parts.device_info)),
      services(std::move(parts.services)),
      power_tx(std::move(power.first)),
      power_rx(std::move(power.second)) {
  // data_dir and spool_dir were copied into Shared's own members in the initializer list, so
  // moving them here leaves those copies intact.
  account_store.data_dir = std::move(parts.data_dir);
  account_store.spool_dir = std::move(parts.spool_dir);
  account_store.use_keychain = parts.use_keychain;
  account_store.secrets = std::move(parts.secrets);
}

void set_tray_handles(Shared& shared, TrayHandles handles) {
  TrayHandles old;
  {
    std::lock_guard lock(shared.tray_mutex);
    if (shared.tray) old = std::move(*shared.tray);
    shared.tray = std::move(handles);
  }
  // `old` is released here, outside the lock.
}

bool is_paired(Shared& shared) {
  std::lock_guard lock(shared.view_mutex);
  return !shared.view.accounts.empty();
}

std::vector<std::string> member_labels(const std::vector<nlohmann::json>& members) {
  std::vector<std::string> labels;
  for (const nlohmann::json& m : members) {
    // Entries that are not objects, or that lack a string email, are skipped, so there can be
    // fewer labels than members.
    if (!m.is_object()) continue;
    auto email = m.find("email");
    if (email == m.end() || !email->is_string()) continue;
    const auto& text = email->get_ref<const std::string&>();
    auto paused = m.find("paused");
    // Only a JSON true marks a member as paused. The email is isolated so that a right-to-left
    // address cannot reorder the sentence around it.
    if (paused != m.end() && paused->is_boolean() && paused->get<bool>()) {
      labels.push_back(tr_args("{email} (duraklatıldı)", {{"email", isolated(text)}}));
    } else {
      labels.push_back(text);
    }
  }
  return labels;
}

}  // namespace kelvra_agent::state
