/*
 * Builds the product's pairing services, each factory making a new client from its own copy of the
 * backend config. Also gives the flows two helpers: the translated text for a cancelled sign-in
 * and the e-mail read from a user JSON value.
 */
#include "kelvra/agent/state/pairing.hpp"

#include "kelvra/agent/state/texts.hpp"
#include "kelvra/core/api/api_client.hpp"

namespace kelvra_agent::state {

PairingServices product_pairing_services(const kelvra_core::api::BackendConfig& config) {
  PairingServices services;
  services.pairing = [config]() -> std::shared_ptr<const kelvra_core::api::PairingApi> {
    return std::make_shared<const kelvra_core::api::ApiClient>(kelvra_core::api::ApiClient::create(config));
  };
  services.sign_in = [config]() -> std::shared_ptr<const kelvra_core::auth::SignInApi> {
    return kelvra_core::auth::AuthClient::create(config);
  };
  return services;
}

std::string sign_in_cancelled_error() { return tr("Giriş iptal edildi."); }

// Empty when the value is not an object or its "email" is missing or not a string; an empty string
// is returned as it is.
std::optional<std::string> email_from_json(const nlohmann::json& user) {
  if (!user.is_object()) return std::nullopt;
  auto it = user.find("email");
  if (it == user.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kelvra_agent::state
