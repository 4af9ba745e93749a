#pragma once
// The four ways a user connects this computer to an account: a typed code, a QR code the
// phone scans, e-mail and password, and a browser sign-in with Apple or Google. Each ends in
// save_pairing; each answers the window nothing, or one sentence in the user's language.
//
// The service calls go through PairingServices, so the flows' timing and error paths run in
// virtual time against in-process fakes; the agent core gives the real service.
// No flow logs or answers a secret (code, password, verifier, authorization code, session or
// poll secret, token).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/pairing_api.hpp"
#include "kelvra/core/auth/sign_in_api.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::state {

// Nothing, or the sentence for the user.
using FlowResult = kelvra_core::util::Status<std::string>;

struct PairingServices {
  // A new agent-API client without a device token, for one request.
  std::function<std::shared_ptr<const kelvra_core::api::PairingApi>()> pairing;
  // A new client of the token endpoints, for one request.
  std::function<std::shared_ptr<const kelvra_core::auth::SignInApi>()> sign_in;
};

// ApiClient and AuthClient of `config`.
PairingServices product_pairing_services(const kelvra_core::api::BackendConfig& config);

// ---- pairing with a code ----------------------------------------------------------------

boost::asio::awaitable<FlowResult> pair_with_code(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                                  PairingServices services, std::string code,
                                                  std::optional<std::string> name);

// ---- pairing with a QR code -------------------------------------------------------------

inline constexpr std::chrono::seconds kCollectInterval{3};

// Obtains a code, shows its QR code in the window and starts its collect loop.
boost::asio::awaitable<FlowResult> start_reverse_pairing(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                                         PairingServices services);

// Asks the service every 3 s whether the phone has accepted, while `reverse` holds this
// loop's poll secret.
boost::asio::awaitable<void> collect_pairing_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<Shared> shared,
                                                  PairingServices services, std::string poll_secret);

// Ends the open QR pairing (its loop ends at its next check, without a request).
void stop_reverse_pairing(Shared& shared, AppHandle& app);

// ---- password and browser sign-in -------------------------------------------------------

inline constexpr std::chrono::seconds kBrowserSignInLimit{300};

boost::asio::awaitable<FlowResult> sign_in_password(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                                    PairingServices services, std::string email, std::string password,
                                                    std::optional<std::string> name);

boost::asio::awaitable<FlowResult> sign_in_oauth(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                                 PairingServices services, std::string provider,
                                                 std::optional<std::string> name);

// tr("Giriş iptal edildi.")
std::string sign_in_cancelled_error();

// The "email" string of a user record (a JSON object), if any.
std::optional<std::string> email_from_json(const nlohmann::json& user);

}  // namespace kelvra_agent::state
