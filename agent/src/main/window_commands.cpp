#include "kelvra/agent/main/window_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvra/agent/main/pairing_commands.hpp"
#include "kelvra/agent/state/engine_commands.hpp"
#include "kelvra/agent/state/account_removal.hpp"
#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/agent/state/ui_state.hpp"

namespace kelvra_agent::main {

using kelvra_core::util::Err;
using kelvra_core::util::Result;
using nlohmann::json;

namespace {

std::string argument_error(const WindowInvocation& call, const char* key, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(problem);
}

const json* find_arg(const WindowInvocation& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

template <class Task>
void spawn(const std::shared_ptr<state::Shared>& shared, Task task) {
  boost::asio::co_spawn(shared->services.executor, std::move(task), boost::asio::detached);
}

// Background commands answer from their task: null, or the body's error text.
boost::asio::awaitable<void> answer_after(boost::asio::awaitable<kelvra_core::util::Status<std::string>> body,
                                          std::function<void(bool, AnswerValue)> answer) {
  auto result = co_await std::move(body);
  if (result) {
    answer(true, nullptr);
  } else {
    answer(false, result.error());
  }
}

boost::asio::awaitable<void> unpair_command(std::shared_ptr<Shell> app, std::string computer_id,
                                            std::function<void(bool, AnswerValue)> answer) {
  co_await state::unpair(app, std::move(computer_id));
  answer(true, nullptr);
}

}  // namespace

Result<std::string, std::string> string_arg(const WindowInvocation& call, const char* key) {
  const json* value = find_arg(call, key);
  if (value == nullptr) return Err(argument_error(call, key, "missing required key"));
  if (!value->is_string()) return Err(argument_error(call, key, "expected a string"));
  return value->get<std::string>();
}

Result<bool, std::string> bool_arg(const WindowInvocation& call, const char* key) {
  const json* value = find_arg(call, key);
  if (value == nullptr) return Err(argument_error(call, key, "missing required key"));
  if (!value->is_boolean()) return Err(argument_error(call, key, "expected a boolean"));
  return value->get<bool>();
}

Result<std::optional<std::string>, std::string> optional_string_arg(const WindowInvocation& call, const char* key) {
  const json* value = find_arg(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Err(argument_error(call, key, "expected a string or null"));
  return std::optional<std::string>(value->get<std::string>());
}

bool handle_window_command(const std::shared_ptr<Shell>& app, WindowInvocation call) {
  const std::string& name = call.command;
  auto shared = app->shared_state();
  if (!shared) return false;
  auto& answer = call.answer;

  if (name == "get_state") {
    answer(true, AnswerValue::written(state::serialize_ui_state(state::build_ui_state(*shared, *app))));
  } else if (name == "stop_reverse_pairing") {
    state::stop_reverse_pairing(*app);
    answer(true, nullptr);
  } else if (name == "refresh_printers") {
    spawn(shared, state::request_printer_refresh(app));
    answer(true, nullptr);
  } else if (name == "set_autostart") {
    auto enabled = bool_arg(call, "enabled");
    if (!enabled) {
      answer(false, enabled.error());
      return true;
    }
    auto result = *enabled ? app->login_item().enable() : app->login_item().disable();
    // The page's switch follows the state: publish on failure too, so it shows the real setting.
    state::publish_state(*app, *shared);
    if (result) {
      answer(true, nullptr);
    } else {
      answer(false, result.error());
    }
  } else if (name == "open_url") {
    auto url = string_arg(call, "url");
    if (!url) {
      answer(false, url.error());
      return true;
    }
    if (url->size() < 8 || !url->starts_with("https://")) {
      answer(false, "invalid url");
      return true;
    }
    auto opened = app->url_opener().open(*url);
    if (opened) {
      answer(true, nullptr);
    } else {
      answer(false, opened.error());
    }
  } else if (name == "quit") {
    spawn(shared, state::quit_app(app));
    answer(true, nullptr);
  } else if (name == "unpair") {
    auto id = string_arg(call, "computerId");
    if (!id) {
      answer(false, id.error());
      return true;
    }
    spawn(shared, unpair_command(app, std::move(*id), std::move(answer)));
  } else if (name == "pair_with_code") {
    auto code = string_arg(call, "code");
    auto device_name = optional_string_arg(call, "name");
    if (!code || !device_name) {
      answer(false, !code ? code.error() : device_name.error());
      return true;
    }
    spawn(shared, answer_after(pair_with_code_command(app, std::move(*code), std::move(*device_name)), std::move(answer)));
  } else if (name == "start_reverse_pairing") {
    spawn(shared, answer_after(start_reverse_pairing_command(app), std::move(answer)));
  } else if (name == "sign_in_password") {
    auto email = string_arg(call, "email");
    auto password = string_arg(call, "password");
    auto device_name = optional_string_arg(call, "name");
    if (!email || !password || !device_name) {
      answer(false, !email ? email.error() : !password ? password.error() : device_name.error());
      return true;
    }
    spawn(shared, answer_after(sign_in_password_command(app, std::move(*email), std::move(*password),
                                                        std::move(*device_name)),
                               std::move(answer)));
  } else if (name == "sign_in_oauth") {
    auto provider = string_arg(call, "provider");
    auto device_name = optional_string_arg(call, "name");
    if (!provider || !device_name) {
      answer(false, !provider ? provider.error() : device_name.error());
      return true;
    }
    spawn(shared,
          answer_after(sign_in_oauth_command(app, std::move(*provider), std::move(*device_name)), std::move(answer)));
  } else {
    return false;
  }
  return true;
}

}  // namespace kelvra_agent::main
