#pragma once
// The pairing and session calls behind small interfaces, beside the engine's `AgentApi`:
// `ApiClient` implements them; the pairing and sign-in flows and their tests take them, so
// the flows' timing and error paths run against in-process fakes.
//
// Like `AgentApi`, every operation is a lazily started coroutine taking its arguments by value.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "kelvra/core/api/api_error.hpp"
#include "kelvra/core/api/device_info.hpp"
#include "kelvra/core/api/pairing_records.hpp"

namespace kelvra_core::api {

// The calls made without a device token while a computer is being paired.
class PairingApi {
 public:
  virtual ~PairingApi() = default;

  // POST "/pair/session" {}.
  virtual boost::asio::awaitable<ApiResult<PairingSession>> open_pairing_session() const = 0;
  // POST "/pair/code" {"code", "device", "name", "session_id", "session_secret"}.
  virtual boost::asio::awaitable<ApiResult<PairingResult>> submit_pairing_code(PairingSession session,
                                                                               std::string code,
                                                                               std::optional<std::string> name,
                                                                               DeviceInfo device) const = 0;
  // POST "/pair/start" {"device"}.
  virtual boost::asio::awaitable<ApiResult<PairingStart>> start_pairing(DeviceInfo device) const = 0;
  // POST "/pair/collect" {"poll_secret"}.
  virtual boost::asio::awaitable<ApiResult<PairingPoll>> collect_pairing(std::string poll_secret) const = 0;
  // POST "/pair/direct" {"device", "name"} with the signed-in user's access token as bearer.
  virtual boost::asio::awaitable<ApiResult<PairingResult>> pair_direct(std::string access_token,
                                                                       std::optional<std::string> name,
                                                                       DeviceInfo device) const = 0;
};

// The calls made with an account's device token outside its engine loop.
class SessionApi {
 public:
  virtual ~SessionApi() = default;

  // GET "/session".
  virtual boost::asio::awaitable<ApiResult<SessionInfo>> fetch_session() const = 0;
  // POST "/unpair" {}; callers ignore the answer.
  virtual boost::asio::awaitable<ApiResult<nlohmann::json>> unpair_computer() const = 0;
};

}  // namespace kelvra_core::api
