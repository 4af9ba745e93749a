#pragma once
// How an account leaves: revoked by the service, or unpaired from the window.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"

namespace kelvra_agent::state {

// Removes the entry of this engine run (only that generation) and, unless a newer pairing of
// the computer exists, its stored record and token; sets the notice, notifies, shows the
// window and publishes.
void handle_account_revoked(const std::shared_ptr<Shared>& shared, AppHandle& app, std::string_view computer_id,
                            std::uint64_t generation);

// The window command "unpair": tells the service (answer ignored), stops the engine and
// removes the account.
boost::asio::awaitable<void> unpair(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                    std::string computer_id);

}  // namespace kelvra_agent::state
