// The session the front end drives: each command with the core's Shared and front end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvra/agent/state/account_removal.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/agent/state/engine_commands.hpp"
#include "kelvra/agent/state/ui_state.hpp"

namespace kelvra_agent::state {

using kelvra_core::util::Err;
using kelvra_core::util::Status;

// Builds the window's state from Shared and the front end, then serializes it; both are
// dereferenced, so open and attach must have run before the page asks for state.
std::string AgentCore::state_text() { return serialize_ui_state(build_ui_state(*shared_, *front_)); }

// The pairing flows get the shared pointers themselves, so a flow that is still waiting on the
// network keeps Shared and the front end alive until it finishes.
boost::asio::awaitable<FlowResult> AgentCore::pair_with_code(std::string code, std::optional<std::string> name) {
  return state::pair_with_code(shared_, front_, pairing_, std::move(code), std::move(name));
}

boost::asio::awaitable<FlowResult> AgentCore::start_reverse_pairing() {
  return state::start_reverse_pairing(shared_, front_, pairing_);
}

void AgentCore::stop_reverse_pairing() { state::stop_reverse_pairing(*shared_, *front_); }

boost::asio::awaitable<FlowResult> AgentCore::sign_in_password(std::string email, std::string password,
                                                               std::optional<std::string> name) {
  return state::sign_in_password(shared_, front_, pairing_, std::move(email), std::move(password), std::move(name));
}

boost::asio::awaitable<FlowResult> AgentCore::sign_in_oauth(std::string provider, std::optional<std::string> name) {
  return state::sign_in_oauth(shared_, front_, pairing_, std::move(provider), std::move(name));
}

boost::asio::awaitable<void> AgentCore::unpair(std::string computer_id) {
  return state::unpair(shared_, front_, std::move(computer_id));
}

// Returns at once: the detached coroutine copies the engines' senders and sends RefreshPrinters to
// each one on the shared executor, and nobody waits for it.
void AgentCore::refresh_printers() {
  boost::asio::co_spawn(shared_->services.executor, request_printer_refresh(shared_), boost::asio::detached);
}

// Detached like refresh_printers: quit_app sends Shutdown to each engine, waits kQuitPause and
// only then exits the app, so quit itself returns before the engines stop.
void AgentCore::quit() {
  boost::asio::co_spawn(shared_->services.executor, quit_app(shared_, front_), boost::asio::detached);
}

Status<std::string> AgentCore::set_autostart(bool enabled) {
  // The result is truthy only when the login item changed, and only then is the new state
  // published to the page.
  auto result = enabled ? front_->login_item().enable() : front_->login_item().disable();
  // Nothing changed on a failure; the page sets its switch back itself.
  if (result) publish_state(*front_, *shared_);
  return result;
}

Status<std::string> AgentCore::open_url(const std::string& url) {
  if (url.size() < 8 || !url.starts_with("https://")) return Err(std::string("invalid url"));
  return front_->url_opener().open(url);
}

// Copied under view_mutex, so the caller holds a snapshot that later changes to view cannot alter.
std::optional<kelvra_core::api::Release> AgentCore::offered_update() {
  std::lock_guard lock(shared_->view_mutex);
  return shared_->view.update;
}

}  // namespace kelvra_agent::state
