/*
 * Every six hours, looks up the first paired account's session and offers its latest release only
 * if that version is newer than the agent's own. The offer, or its absence, is applied on the
 * blocking pool, and then the UI state is published again.
 */
#include "kelvra/agent/state/update_offer.hpp"

#include "kelvra/agent/state/release_version.hpp"
#include "kelvra/agent/state/ui_state.hpp"

namespace kelvra_agent::state {

namespace api = kelvra_core::api;

boost::asio::awaitable<void> release_check_loop(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app) {
  for (;;) {
    // 21600 seconds is six hours, so the first check comes only after the first full wait, not at
    // start.
    co_await shared->services.clock->sleep_for(std::chrono::seconds(21600));
    std::optional<std::string> token;
    {
      std::lock_guard lock(shared->view_mutex);
      if (!shared->view.accounts.empty()) token = shared->view.accounts.front().device_token;
    }
    // With no paired account there is no token to ask with, so the round is skipped until the next
    // wait ends.
    if (!token) continue;
    auto service = shared->services.connect(shared->backend_config, std::move(*token));
    auto session = co_await service.session->fetch_session();
    if (!session) continue;
    std::optional<api::Release> offer;
    const auto& latest = session.value().latest_release;
    // When the latest release is missing or not newer, the offer stays empty, which also clears
    // any offer shown before.
    if (latest && is_newer_release(latest->version)) offer = latest;
    auto offer_it = [shared, app, offer = std::move(offer)]() mutable {
      set_available_update(*shared, *app, std::move(offer));
    };
    co_await shared->services.blocking->run(std::move(offer_it));
    publish_state(*app, *shared);
  }
}

}  // namespace kelvra_agent::state
