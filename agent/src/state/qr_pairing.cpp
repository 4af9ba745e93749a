// Pairing with a QR code: the service issues a code, the window shows it as a QR code, and a
// loop asks the service every 3 s whether the phone has accepted it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/ostream.h>

#include "kelvra/agent/state/error_texts.hpp"
#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "kelvra/core/auth/qr_code.hpp"
#include "kelvra/core/util/log.hpp"
#include "log_target.hpp"
#include "pairing_store.hpp"

namespace kelvra_agent::state {

namespace asio = boost::asio;
namespace api = kelvra_core::api;
namespace log = kelvra_core::util::log;
using kelvra_core::util::Err;
using kelvra_core::util::Unit;

namespace {

bool still_current(Shared& shared, const std::string& poll_secret) {
  std::lock_guard lock(shared.view_mutex);
  return shared.view.reverse && shared.view.reverse->poll_secret == poll_secret;
}

// Clears `reverse` and sets the notice, only while `reverse` is still this loop's pairing (a
// late answer of an old loop must not end a newer QR pairing). Compare and change under one
// lock. True when it changed something.
bool end_own_pairing(Shared& shared, const std::string& poll_secret, std::string notice) {
  std::lock_guard lock(shared.view_mutex);
  if (!shared.view.reverse || shared.view.reverse->poll_secret != poll_secret) return false;
  shared.view.reverse.reset();
  shared.view.notice = std::move(notice);
  return true;
}

}  // namespace

asio::awaitable<FlowResult> start_reverse_pairing(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                                  PairingServices services) {
  auto client = services.pairing();
  auto started = co_await client->start_pairing(shared->device_info);
  if (!started) {
    log::warn(kTarget, "QR pairing could not start: {}", fmt::streamed(started.error()));
    co_return Err(api_error_user_text(started.error()));
  }
  auto grid = kelvra_core::auth::encode_qr(started->qr);
  if (!grid) {
    log::warn(kTarget, "QR pairing: the text of {} bytes does not fit a QR code", started->qr.size());
    co_return Err(std::string("data too long"));
  }
  ReversePairing pairing{started->code, kelvra_core::auth::qr_svg(*grid), started->expires_at,
                         started->poll_secret};
  const std::string poll_secret = pairing.poll_secret;
  {
    std::lock_guard lock(shared->view_mutex);
    shared->view.reverse = std::move(pairing);
  }
  log::info(kTarget, "QR pairing started (version {} symbol)", grid->version);
  publish_state(*app, *shared);
  asio::co_spawn(shared->services.executor, collect_pairing_loop(app, shared, std::move(services), poll_secret),
                 asio::detached);
  co_return Unit{};
}

asio::awaitable<void> collect_pairing_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<Shared> shared,
                                           PairingServices services, std::string poll_secret) {
  auto clock = shared->services.clock;
  for (;;) {
    co_await clock->sleep_for(kCollectInterval);
    if (!still_current(*shared, poll_secret)) co_return;
    auto client = services.pairing();
    auto poll = co_await client->collect_pairing(poll_secret);
    if (!poll) {
      log::info(kTarget, "QR pairing poll failed, asking again: {}", fmt::streamed(poll.error()));
      continue;
    }
    if (poll->is<api::PairingPoll::Waiting>()) continue;

    if (const auto* paired = poll->get_if<api::PairingPoll::Paired>()) {
      // Stored even when the pairing was stopped or replaced while the request ran.
      auto saved = co_await store_pairing(app, shared, paired->result);
      if (!saved) {
        // The account was not stored: say so whatever the window shows now (the shown QR
        // pairing, if any, stays).
        std::lock_guard lock(shared->view_mutex);
        shared->view.notice = saved.error();
      }
      publish_state(*app, *shared);
      co_return;
    }
    // Expired, unknown or already collected: this code is done.
    log::info(kTarget, "QR pairing ended without a pairing");
    if (end_own_pairing(*shared, poll_secret, tr("Kodun süresi doldu. Yeni kod oluşturun."))) {
      publish_state(*app, *shared);
    }
    co_return;
  }
}

void stop_reverse_pairing(Shared& shared, AppHandle& app) {
  {
    std::lock_guard lock(shared.view_mutex);
    shared.view.reverse.reset();
  }
  publish_state(app, shared);
}

}  // namespace kelvra_agent::state
