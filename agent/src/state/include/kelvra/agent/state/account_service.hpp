#pragma once
// What an account reaches at the service beyond its engine's calls: the session and the
// unpair call. The product uses ApiClient; tests put an in-process fake here.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "kelvra/core/api/agent_api.hpp"
#include "kelvra/core/api/api_error.hpp"
#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/pairing_records.hpp"

namespace kelvra_agent::state {

class AccountService {
 public:
  virtual ~AccountService() = default;
  // The calls the account's engine makes (shares this object's HTTP client).
  virtual std::shared_ptr<kelvra_core::api::AgentApi> agent_api() = 0;
  // GET "/session".
  virtual boost::asio::awaitable<kelvra_core::api::ApiResult<kelvra_core::api::SessionInfo>> fetch_session() = 0;
  // POST "/unpair" {}.
  virtual boost::asio::awaitable<kelvra_core::api::ApiResult<nlohmann::json>> unpair_computer() = 0;
};

// A new HTTP client for the service, with the account's device token.
std::shared_ptr<AccountService> connect_account_service(const kelvra_core::api::BackendConfig& config,
                                                        std::string device_token);

}  // namespace kelvra_agent::state
