// Pairing with the 6-digit code the phone shows, within a pairing session kept between
// attempts so that a mistyped code can be tried again.
#include <fmt/ostream.h>

#include "kelvra/agent/state/accounts.hpp"
#include "kelvra/agent/state/error_texts.hpp"
#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/core/auth/display_name.hpp"
#include "kelvra/core/util/log.hpp"
#include "log_target.hpp"
#include "pairing_store.hpp"

namespace kelvra_agent::state {

namespace asio = boost::asio;
namespace api = kelvra_core::api;
namespace log = kelvra_core::util::log;
using kelvra_core::util::Err;
using kelvra_core::util::Unit;

namespace {

// A kept session that has expired is replaced once and the same digits are sent again; if the new
// session also expires, the loop ends with the "could not start" text.
constexpr int kPasses = 2;

// Returns a copy taken under the mutex, so the lock is never held across the awaits that use the
// session.
std::optional<api::PairingSession> copy_slot(Shared& shared) {
  std::lock_guard lock(shared.code_session_mutex);
  return shared.code_session;
}

// Passing std::nullopt makes the next attempt open a new session instead of reusing this one.
void fill_slot(Shared& shared, std::optional<api::PairingSession> session) {
  std::lock_guard lock(shared.code_session_mutex);
  shared.code_session = std::move(session);
}

// "attempts_left" of an invalid_code answer: a whole JSON number of 0 or more, else 0.
std::uint64_t attempts_left(const nlohmann::json& body) {
  // Anything unexpected counts as no attempts left. For example, 5 gives 5, while -3, "2" or a
  // missing field give 0, and 0 makes the caller drop the session.
  if (!body.is_object()) return 0;
  auto it = body.find("attempts_left");
  if (it == body.end() || !it->is_number_integer()) return 0;  // (a float such as 2.0 is not)
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t value = it->get<std::int64_t>();
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// Matches only an HTTP error whose code equals the given one; errors of any other kind never
// match.
bool is_code(const api::ApiError& error, std::string_view code) {
  const auto* http = error.get_if<api::ApiError::Http>();
  return http && http->code == code;
}

}  // namespace

// Stores the pairing on the blocking pool (file and keychain work) and answers its outcome.
asio::awaitable<FlowResult> store_pairing(std::shared_ptr<AppHandle> app, std::shared_ptr<Shared> shared,
                                          api::PairingResult result) {
  // The id is copied before result is moved into the lambda, so it can still be logged after the
  // store.
  const std::string computer_id = result.computer_id;
  auto store = [app, shared, result = std::move(result)]() mutable {
    return save_pairing(shared, app, std::move(result));
  };
  // The file and keychain work runs on the blocking pool while this coroutine waits without
  // holding the runtime thread.
  FlowResult saved = co_await shared->services.blocking->run(std::move(store));
  if (saved) {
    log::info(kTarget, "paired computer {}", computer_id);
  } else {
    log::warn(kTarget, "storing the pairing of computer {} failed: {}", computer_id, saved.error());
  }
  co_return saved;
}

asio::awaitable<FlowResult> pair_with_code(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                           PairingServices services, std::string code,
                                           std::optional<std::string> name) {
  // Anything but digits is dropped, so "123 456" or "123-456" both become "123456"; only exactly
  // six digits go on.
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 6) co_return Err(tr("Telefondaki 6 haneli kodu girin."));
  name = kelvra_core::auth::clamp_display_name(std::move(name));

  for (int pass = 0; pass < kPasses; ++pass) {
    std::optional<api::PairingSession> session = copy_slot(*shared);
    if (!session) {
      auto client = services.pairing();
      auto opened = co_await client->open_pairing_session();
      if (!opened) {
        log::warn(kTarget, "pairing with a code: no pairing session: {}", fmt::streamed(opened.error()));
        co_return Err(pairing_error_user_text(opened.error()));
      }
      session = std::move(opened).value();
      // The session is kept so that a mistyped code can be retried in it without opening a new
      // one.
      fill_slot(*shared, session);
    }

    auto client = services.pairing();
    auto submitted = co_await client->submit_pairing_code(*session, digits, name, shared->device_info);
    if (submitted) {
      // The session is cleared before storing, so it is never reused, even if saving the pairing
      // then fails.
      fill_slot(*shared, std::nullopt);
      co_return co_await store_pairing(app, shared, std::move(submitted).value());
    }
    const api::ApiError& error = submitted.error();
    log::info(kTarget, "pairing with a code refused: {}", fmt::streamed(error));
    if (is_code(error, "session_expired") || is_code(error, "session_invalid")) {
      fill_slot(*shared, std::nullopt);
      continue;  // the same digits again, in a new session
    }
    if (is_code(error, "invalid_code")) {
      // get_if cannot be null here, because is_code has just matched an HTTP error.
      const std::uint64_t left = attempts_left(error.get_if<api::ApiError::Http>()->body);
      // With attempts left, for example 2, the session stays in the slot so the user can retype
      // the code in it.
      if (left > 0) co_return Err(tr_args("Kod yanlış. {left} deneme hakkınız kaldı.", {{"left", left}}));
      fill_slot(*shared, std::nullopt);
      co_return Err(tr("Kod yanlış ve deneme hakkı bitti. Telefondaki kodu kontrol edip biraz sonra tekrar deneyin."));
    }
    // Any other refusal keeps the session, so the next attempt reuses it.
    co_return Err(pairing_error_user_text(error));
  }
  co_return Err(tr("Eşleştirme başlatılamadı. Tekrar deneyin."));
}

}  // namespace kelvra_agent::state
