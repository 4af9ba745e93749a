/*
 * Four coroutines that each pass the app handle and the page's arguments, by move, to the matching
 * pairing or sign-in function of the state layer and return its awaited CommandResult unchanged.
 * They add no checks or state of their own, so whatever those functions do, including their
 * failures, reaches the caller as is.
 */
#include "kelvra/agent/main/pairing_commands.hpp"

#include "kelvra/agent/state/pairing.hpp"

namespace kelvra_agent::main {

// The optional name goes through as given: an empty optional stays empty and is not replaced by a
// default here.
boost::asio::awaitable<CommandResult> pair_with_code_command(std::shared_ptr<state::AppHandle> app, std::string code,
                                                             std::optional<std::string> name) {
  co_return co_await state::pair_with_code(std::move(app), std::move(code), std::move(name));
}

// Takes no arguments beyond the handle; the reverse pairing is started and awaited in the state
// layer.
boost::asio::awaitable<CommandResult> start_reverse_pairing_command(std::shared_ptr<state::AppHandle> app) {
  co_return co_await state::start_reverse_pairing(std::move(app));
}

boost::asio::awaitable<CommandResult> sign_in_password_command(std::shared_ptr<state::AppHandle> app,
                                                               std::string email, std::string password,
                                                               std::optional<std::string> name) {
  co_return co_await state::sign_in_password(std::move(app), std::move(email), std::move(password), std::move(name));
}

boost::asio::awaitable<CommandResult> sign_in_oauth_command(std::shared_ptr<state::AppHandle> app,
                                                            std::string provider, std::optional<std::string> name) {
  co_return co_await state::sign_in_oauth(std::move(app), std::move(provider), std::move(name));
}

}  // namespace kelvra_agent::main
