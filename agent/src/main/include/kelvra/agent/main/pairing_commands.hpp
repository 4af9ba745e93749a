/*
 * Declares the window's pairing and sign-in commands as Boost.Asio coroutines, which run only when
 * awaited on an executor. Each holds the app through a shared_ptr, which keeps the handle alive
 * across suspensions, and takes its strings by value, so the coroutine frame owns them.
 */
#pragma once
// The window's pairing and sign-in commands as tasks: each ends with success or the text the
// page shows.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

using CommandResult = kelvra_core::util::Status<std::string>;

// An absent name means the caller gave none; an empty string is still a given name.
boost::asio::awaitable<CommandResult> pair_with_code_command(std::shared_ptr<state::AppHandle> app, std::string code,
                                                             std::optional<std::string> name);
boost::asio::awaitable<CommandResult> start_reverse_pairing_command(std::shared_ptr<state::AppHandle> app);
boost::asio::awaitable<CommandResult> sign_in_password_command(std::shared_ptr<state::AppHandle> app,
                                                               std::string email, std::string password,
                                                               std::optional<std::string> name);
boost::asio::awaitable<CommandResult> sign_in_oauth_command(std::shared_ptr<state::AppHandle> app,
                                                            std::string provider, std::optional<std::string> name);

}  // namespace kelvra_agent::main
