#pragma once
// The common end of every pairing flow (private to the flows).
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "kelvra/agent/state/pairing.hpp"

namespace kelvra_agent::state {

// save_pairing on the blocking pool (it does file and keychain work); logs the outcome.
boost::asio::awaitable<FlowResult> store_pairing(std::shared_ptr<AppHandle> app, std::shared_ptr<Shared> shared,
                                                 kelvra_core::api::PairingResult result);

}  // namespace kelvra_agent::state
