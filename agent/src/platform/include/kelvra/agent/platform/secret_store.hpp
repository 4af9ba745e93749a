#pragma once
// The desktop's store of secrets (the Secret Service on Linux, the keychain on macOS): one
// password per (service, account). Every failure, a missing item included, is an error text;
// callers treat any error as "the store is unavailable" and fall back to token files.
#include <chrono>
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

// The items of `service` in the user's Secret Service (libsecret). Without a Secret Service
// every call fails at once; a service that does not answer within `answer_limit` (a locked
// keyring whose unlock prompt nobody answers) fails the call then.
std::shared_ptr<SecretStore> secret_service_store(std::string service,
                                                  std::chrono::milliseconds answer_limit = std::chrono::seconds(25));

}  // namespace kelvra_agent::platform
