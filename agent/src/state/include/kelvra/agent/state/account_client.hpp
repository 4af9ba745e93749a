#pragma once
// What an account reaches at the service: its engine's calls and the session calls, both on
// the one HTTP client of the account's device token. The product uses ApiClient for both;
// tests put in-process fakes here.
#include <memory>
#include <string>

#include "kelvra/core/api/agent_api.hpp"
#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/pairing_api.hpp"

namespace kelvra_agent::state {

struct AccountClient {
  std::shared_ptr<kelvra_core::api::AgentApi> agent;
  std::shared_ptr<const kelvra_core::api::SessionApi> session;
};

// A new HTTP client for the service, with the account's device token.
AccountClient connect_account(const kelvra_core::api::BackendConfig& config, std::string device_token);

}  // namespace kelvra_agent::state
