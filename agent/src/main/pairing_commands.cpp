#include "kelvra/agent/main/pairing_commands.hpp"

// The pairing and sign-in flows are not in this build yet: each command says so to the page.
namespace kelvra_agent::main {

using kelvra_core::util::Err;

namespace {
constexpr const char* kNotYet = "pairing is not available in this build";
}

boost::asio::awaitable<CommandResult> pair_with_code_command(std::shared_ptr<state::AppHandle>, std::string,
                                                             std::optional<std::string>) {
  co_return Err(std::string(kNotYet));
}
boost::asio::awaitable<CommandResult> start_reverse_pairing_command(std::shared_ptr<state::AppHandle>) {
  co_return Err(std::string(kNotYet));
}
boost::asio::awaitable<CommandResult> sign_in_password_command(std::shared_ptr<state::AppHandle>, std::string,
                                                               std::string, std::optional<std::string>) {
  co_return Err(std::string(kNotYet));
}
boost::asio::awaitable<CommandResult> sign_in_oauth_command(std::shared_ptr<state::AppHandle>, std::string,
                                                            std::optional<std::string>) {
  co_return Err(std::string(kNotYet));
}

}  // namespace kelvra_agent::main
