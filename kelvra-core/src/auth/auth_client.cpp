/*
 * Implements the sign-in token calls. Each grant builds its JSON body and hands it to token, which
 * posts it with the anon key to the auth service's token endpoint and maps the outcome to a
 * session or a SignInFailure. Failures are either Refused, for a status outside 2xx, or Failed,
 * when no answer came, the body was missing, or the body was not a session.
 */
#include "kelvra/core/auth/sign_in_api.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "kelvra/core/api/request_path.hpp"

namespace kelvra_core::auth {

namespace asio = boost::asio;
using util::Err;

std::shared_ptr<AuthClient> AuthClient::create(const api::BackendConfig& config, SignInLimits limits,
                                               api::HttpClientOptions options) {
  // The user-agent is turned off before the client is built, so none of its requests carry one.
  options.send_user_agent = false;
  auto http = api::HttpClient::create(std::move(options));
  if (!http) {
    std::fputs("http client\n", stderr);
    std::abort();
  }
  return std::shared_ptr<AuthClient>(new AuthClient(std::move(http), config.supabase_url, config.anon_key, limits));
}

asio::awaitable<SignInResult> AuthClient::password_grant(std::string email, std::string password) const {
  nlohmann::json body = {{"email", std::move(email)}, {"password", std::move(password)}};
  // With the replace handler, invalid UTF-8 in the credentials is replaced rather than making dump
  // throw.
  return token("password", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<SignInResult> AuthClient::pkce_grant(std::string auth_code, std::string code_verifier) const {
  nlohmann::json body = {{"auth_code", std::move(auth_code)}, {"code_verifier", std::move(code_verifier)}};
  return token("pkce", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<SignInResult> AuthClient::token(std::string grant, std::string body) const {
  // Copies, so the call may outlive the client object it was started from.
  auto http = http_;
  api::HttpTransfer transfer;
  transfer.kind = api::HttpTransfer::Kind::Post;
  transfer.url = supabase_url_ + "/auth/v1/token?grant_type=" + grant;
  transfer.time_limit = limits_.total;
  transfer.max_body_bytes = api::kMaxReplyBytes;
  // The key is checked before anything is sent, so a key with a line break or control character
  // fails without a request.
  if (!api::is_valid_header_value(anon_key_)) {
    co_return Err(SignInFailure{SignInFailure::Kind::Failed, "invalid HTTP header value for `apikey`"});
  }
  // (curl drops a header written "name:" with nothing after it; "name;" sends it empty.)
  transfer.headers.push_back(anon_key_.empty() ? "apikey;" : "apikey: " + anon_key_);
  transfer.headers.push_back("content-type: application/json");
  transfer.body = std::move(body);

  auto outcome = co_await http->async_run(std::move(transfer), asio::use_awaitable);
  // Status 0 means no HTTP answer at all; the transfer's error text, or "no answer", describes
  // why.
  if (outcome.status == 0) {
    co_return Err(SignInFailure{SignInFailure::Kind::Failed, outcome.error.value_or("no answer")});
  }
  // Any status outside 200..299 is Refused with empty text, whatever the body says.
  if (outcome.status < 200 || outcome.status > 299) co_return Err(SignInFailure{SignInFailure::Kind::Refused, {}});
  if (!outcome.body) {
    co_return Err(SignInFailure{SignInFailure::Kind::Failed, outcome.error.value_or("the answer could not be read")});
  }
  auto session = api::session_from_text(*outcome.body);
  if (!session) co_return Err(SignInFailure{SignInFailure::Kind::Failed, std::move(session).error().message});
  co_return std::move(session).value();
}

}  // namespace kelvra_core::auth
