#pragma once
// A newer release: offered in the window and the tray, announced once per version.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/api/pairing_records.hpp"

namespace kelvra_agent::state {

// Sets the offer and the tray's "update" item; announces each new version once.
void set_available_update(Shared& shared, AppHandle& app, std::optional<kelvra_core::api::Release> release);

// Every six hours: the first account's session, then its latest release.
boost::asio::awaitable<void> release_check_loop(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app);

}  // namespace kelvra_agent::state
