// Signing in to the account to pair this computer: with e-mail and password, or in the
// user's browser (authorization code with PKCE, redirected to a loopback listener).
#include <fmt/ostream.h>

#include "kelvra/agent/state/error_texts.hpp"
#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/core/auth/display_name.hpp"
#include "kelvra/core/auth/loopback_callback.hpp"
#include "kelvra/core/auth/pkce.hpp"
#include "kelvra/core/util/log.hpp"
#include "kelvra/core/util/text.hpp"
#include "pairing_store.hpp"
#include "log_target.hpp"

namespace kelvra_agent::state {

namespace asio = boost::asio;
namespace api = kelvra_core::api;
namespace auth = kelvra_core::auth;
namespace log = kelvra_core::util::log;
using kelvra_core::util::Err;

namespace {

// The user's sentence for a token call that gave no session.
std::string sign_in_failure_text(const auth::SignInFailure& failure, std::string_view refused_sentence) {
  // A refusal gets the caller's own sentence in the UI language; any other failure shows its text
  // through user_error_text.
  if (failure.kind == auth::SignInFailure::Kind::Refused) return tr(refused_sentence);
  return user_error_text(failure.text);
}

// Pairs with the user's access token and stores the pairing.
asio::awaitable<FlowResult> pair_signed_in(std::shared_ptr<AppHandle> app, std::shared_ptr<Shared> shared,
                                           const PairingServices& services, api::Session session,
                                           std::optional<std::string> name, bool show_window) {
  auto client = services.pairing();
  // The session's access token is handed to the pairing call, and the display name is clamped
  // before it is sent.
  auto paired = co_await client->pair_direct(std::move(session.access_token),
                                             auth::clamp_display_name(std::move(name)), shared->device_info);
  if (!paired) {
    log::warn(kTarget, "pairing after the sign-in failed: {}", fmt::streamed(paired.error()));
    // The full error goes to the log; the user gets the sentence from api_error_user_text.
    co_return Err(api_error_user_text(paired.error()));
  }
  api::PairingResult result = std::move(paired).value();
  // When the pairing result carries no email, the one found in the session's user JSON is used
  // instead.
  if (!result.email) result.email = email_from_json(session.user);
  // The window is shown before the pairing is stored only when the caller asks: the browser flow
  // passes true, the password flow false.
  if (show_window) app->show_window();
  co_return co_await store_pairing(app, shared, std::move(result));
}

}  // namespace

asio::awaitable<FlowResult> sign_in_password(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                             PairingServices services, std::string email, std::string password,
                                             std::optional<std::string> name) {
  auto client = services.sign_in();
  // The e-mail is trimmed of surrounding whitespace; the password is passed on exactly as typed.
  auto session = co_await client->password_grant(std::string(kelvra_core::util::trim(email)), std::move(password));
  if (!session) {
    // A refusal is logged only as "refused"; other failures log their error text. The password is
    // not logged here.
    log::info(kTarget, "password sign-in failed{}",
              session.error().kind == auth::SignInFailure::Kind::Refused ? std::string(": refused")
                                                                         : ": " + session.error().text);
    co_return Err(sign_in_failure_text(session.error(), "E-posta veya şifre hatalı."));
  }
  log::info(kTarget, "password sign-in accepted");
  co_return co_await pair_signed_in(app, shared, services, std::move(session).value(), std::move(name), false);
}

asio::awaitable<FlowResult> sign_in_oauth(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                          PairingServices services, std::string provider,
                                          std::optional<std::string> name) {
  // Any other provider fails here, before a listener is bound or a browser is opened.
  if (provider != "apple" && provider != "google") co_return Err(std::string("unsupported provider"));

  // The listener is bound first because its redirect address has to go into the authorize address.
  auto bound = auth::LoopbackCallback::bind(shared->services.executor);
  if (!bound) {
    log::warn(kTarget, "browser sign-in: no loopback listener: {}", bound.error());
    co_return Err(user_error_text(bound.error()));
  }
  std::shared_ptr<auth::LoopbackCallback> listener = std::move(bound).value();
  // The verifier stays in this coroutine: only its challenge goes into the browser address, and
  // the verifier itself is sent with the code in pkce_grant.
  const std::string verifier = auth::pkce_code_verifier();
  auto address = auth::authorize_address(shared->backend_config.supabase_url, provider,
                                         listener->redirect_address(), auth::pkce_code_challenge(verifier));
  if (!address) {
    log::warn(kTarget, "browser sign-in: the service address is not a URL: {}", address.error());
    co_return Err(user_error_text(address.error()));
  }
  auto opened = app->url_opener().open(*address);
  if (!opened) {
    log::warn(kTarget, "browser sign-in: the browser could not be opened: {}", opened.error());
    co_return Err(std::move(opened).error());
  }
  // The time the user has counts from the opening of the browser.
  auto clock = shared->services.clock;
  const auto deadline = clock->deadline_after(kBrowserSignInLimit);
  log::info(kTarget, "browser sign-in with {}: waiting for the callback on port {}", provider, listener->port());
  // Texts for the pages the listener shows in the browser, translated now into the UI language.
  auth::CallbackPages pages{tr("Kelvra'ya giriş yapıldı"), tr("Bu pencereyi kapatabilirsiniz."),
                            tr("Giriş tamamlanamadı")};
  auth::CallbackOutcome outcome = co_await listener->wait(clock, deadline, std::move(pages));
  // Only a Code outcome goes on to the code exchange. A callback without a code counts as
  // cancelled, and a timeout and a listener failure each end with their own message.
  switch (outcome.kind) {
    case auth::CallbackOutcome::Kind::Code:
      break;
    case auth::CallbackOutcome::Kind::NoCode:
      log::info(kTarget, "browser sign-in: the callback carried no code");
      co_return Err(sign_in_cancelled_error());
    case auth::CallbackOutcome::Kind::TimedOut:
      log::info(kTarget, "browser sign-in: no callback in time");
      co_return Err(tr("Giriş zaman aşımına uğradı."));
    case auth::CallbackOutcome::Kind::Failed:
      log::warn(kTarget, "browser sign-in: the listener failed: {}", outcome.text);
      co_return Err(user_error_text(outcome.text));
  }

  auto client = services.sign_in();
  // For a Code outcome, outcome.text holds the authorization code that is exchanged for the
  // session.
  auto session = co_await client->pkce_grant(std::move(outcome.text), verifier);
  if (!session) {
    log::info(kTarget, "browser sign-in: the code exchange failed{}",
              session.error().kind == auth::SignInFailure::Kind::Refused ? std::string(": refused")
                                                                        : ": " + session.error().text);
    // Same handling as the password flow, with its own sentence for a refusal.
    co_return Err(sign_in_failure_text(session.error(), "Giriş doğrulanamadı."));
  }
  log::info(kTarget, "browser sign-in accepted");
  co_return co_await pair_signed_in(app, shared, services, std::move(session).value(), std::move(name), true);
}

}  // namespace kelvra_agent::state
