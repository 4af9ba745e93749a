#pragma once
// The authentication service's token endpoints: the password grant and the PKCE code
// exchange. `AuthClient` is the product's implementation; the sign-in flows and their tests
// take the interface.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/http_client.hpp"
#include "kelvra/core/api/pairing_records.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::auth {

// Why a token call gave no session.
struct SignInFailure {
  enum class Kind {
    Refused,  // an answer with a status outside 200..299 (wrong password, bad code)
    Failed,   // no answer, or a 2xx answer that is not a session; `text` describes it
  };
  Kind kind = Kind::Failed;
  std::string text;
  friend bool operator==(const SignInFailure&, const SignInFailure&) = default;
};

using SignInResult = util::Result<api::Session, SignInFailure>;

class SignInApi {
 public:
  virtual ~SignInApi() = default;
  // POST "/auth/v1/token?grant_type=password" {"email", "password"}.
  virtual boost::asio::awaitable<SignInResult> password_grant(std::string email, std::string password) const = 0;
  // POST "/auth/v1/token?grant_type=pkce" {"auth_code", "code_verifier"}.
  virtual boost::asio::awaitable<SignInResult> pkce_grant(std::string auth_code, std::string code_verifier) const = 0;
};

// The limits of a token call: the agent API's, so that a stalled service cannot keep the
// window waiting for ever.
struct SignInLimits {
  std::chrono::milliseconds total{60000};  // connecting (at most 15 s) included
};

class AuthClient final : public SignInApi {
 public:
  // A new HTTP client without the agent's user-agent; the requests carry only `apikey` and
  // the JSON content type. Ends the program with "http client" if it cannot be built.
  static std::shared_ptr<AuthClient> create(const api::BackendConfig& config, SignInLimits limits = {},
                                            api::HttpClientOptions options = {});

  boost::asio::awaitable<SignInResult> password_grant(std::string email, std::string password) const override;
  boost::asio::awaitable<SignInResult> pkce_grant(std::string auth_code, std::string code_verifier) const override;

 private:
  AuthClient(std::shared_ptr<api::HttpClient> http, std::string supabase_url, std::string anon_key,
             SignInLimits limits)
      : http_(std::move(http)), supabase_url_(std::move(supabase_url)), anon_key_(std::move(anon_key)),
        limits_(limits) {}

  boost::asio::awaitable<SignInResult> token(std::string grant, std::string body) const;

  std::shared_ptr<api::HttpClient> http_;
  std::string supabase_url_;
  std::string anon_key_;
  SignInLimits limits_;
};

}  // namespace kelvra_core::auth
