#pragma once
// The desktop's store of secrets (the Secret Service on Linux, the keychain on macOS): one
// password per (service, account). Every failure, a missing item included, is an error text;
// callers treat any error as "the store is unavailable" and fall back to token files.
#include <memory>
#include <string>
#include <string_view>

#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Blocking calls: run them where blocking is allowed.
  virtual kelvra_core::util::Result<std::string, std::string> read(std::string_view account) = 0;
  virtual kelvra_core::util::Status<std::string> write(std::string_view account, std::string_view secret) = 0;
  virtual kelvra_core::util::Status<std::string> remove(std::string_view account) = 0;
};

// The items of `service` in the user's Secret Service (libsecret).
std::shared_ptr<SecretStore> secret_service_store(std::string service);

}  // namespace kelvra_agent::platform
