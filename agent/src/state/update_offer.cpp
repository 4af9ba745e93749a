/*
 * Records an update offer in the view, or clears it, and sets the tray's update item on the main
 * thread. It also notifies the user of an offered version once: the version last announced is kept
 * in a notified_version file in the data directory and compared under notified_version_mutex.
 */
#include "kelvra/agent/state/update_offer.hpp"

#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "kelvra/core/util/write_atomic.hpp"

namespace kelvra_agent::state {

namespace api = kelvra_core::api;
namespace util = kelvra_core::util;

void set_available_update(Shared& shared, AppHandle& app, std::optional<api::Release> release) {
  {
    std::lock_guard lock(shared.view_mutex);
    shared.view.update = release;
  }
  TrayHandles tray;
  {
    std::lock_guard lock(shared.tray_mutex);
    if (shared.tray) tray = *shared.tray;
  }
  if (tray) {
    const bool offered = release.has_value();
    // Without an offer, the item is disabled and shows the agent's own version instead.
    std::string text = offered ? tr_args("Yeni sürüm hazır ({version}) – İndir", {{"version", release->version}})
                               : tr_args("Sürüm {version}", {{"version", kAgentVersion}});
    app.post_to_main_thread([tray, offered, text = std::move(text)] {
      tray->set_item_enabled("update", offered);
      tray->set_item_text("update", text);
    });
  }
  if (!release) return;

  // Two engines starting together must not both announce the same version.
  std::lock_guard lock(shared.notified_version_mutex);
  const auto path = shared.data_dir / "notified_version";
  auto notified = util::read_file(path);
  // A missing or unreadable file counts as not yet announced.
  if (notified && *notified == release->version) return;
  app.notifier().show(kNotificationTitle, tr("Kelvra Agent'ın yeni sürümü hazır."));
  // A failed write only means the version is announced again next time.
  (void)util::write_atomic(path, release->version);
}

}  // namespace kelvra_agent::state
