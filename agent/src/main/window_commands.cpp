/*
 * Runs the page's commands from one static table. Each row pairs a command name with a closure
 * that decodes the arguments rule by rule and then calls the core's method. handle_window_command
 * finds the row by exact name and runs it with the invocation; the row's closure moves the
 * invocation's answer on. How the answer comes depends on what the method returns. A decoding
 * problem is answered as a failure, and the method is not called. An awaitable is spawned on the
 * core's executor and answers when it ends. A void result answers null at once. A Status answers
 * null or its error text, and an AnswerValue goes to the page as it is.
 */
#include "kelvra/agent/main/window_commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kelvra_agent::main {

using kelvra_core::util::Err;
using kelvra_core::util::Result;
using kelvra_core::util::Status;
using nlohmann::json;

namespace {

using Answer = std::function<void(bool, AnswerValue)>;

// Example: "invalid args `url` for command `open_url`: expected a string".
std::string argument_error(const WindowInvocation& call, const char* key, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(problem);
}

const json* find_arg(const WindowInvocation& call, const char* key) {
  // Args that are not an object (null, an array) make every key count as missing.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// ---- argument rules: each decodes one key, or notes the first problem of the call

struct Text {  // a required string
  const char* key;
};
struct Flag {  // a required boolean
  const char* key;
};
struct OptionalText {  // a string, missing or null
  const char* key;
};

// On failure it returns a default T so the argument tuple can still be built; only the first
// problem is kept. For example, sign_in_password with neither email nor password reports only
// "email".
template <class T>
T take(Result<T, std::string> decoded, std::optional<std::string>& problem) {
  if (decoded) return std::move(*decoded);
  if (!problem) problem = std::move(decoded).error();
  return T{};
}

std::string decode(const WindowInvocation& call, Text rule, std::optional<std::string>& problem) {
  return take(string_arg(call, rule.key), problem);
}
bool decode(const WindowInvocation& call, Flag rule, std::optional<std::string>& problem) {
  return take(bool_arg(call, rule.key), problem);
}
std::optional<std::string> decode(const WindowInvocation& call, OptionalText rule,
                                  std::optional<std::string>& problem) {
  return take(optional_string_arg(call, rule.key), problem);
}

// ---- answers: what a core method gave, as the page's answer

void answer_with(const Answer& answer, Status<std::string> result) {
  // Success carries no value, so it reaches the page as JSON null.
  if (result) {
    answer(true, nullptr);
  } else {
    answer(false, std::move(result).error());
  }
}

void answer_with(const Answer& answer, AnswerValue value) { answer(true, std::move(value)); }

// The task's result type picks the answer_with overload: a Status or an AnswerValue.
template <class T>
boost::asio::awaitable<void> answer_when_done(boost::asio::awaitable<T> task, Answer answer) {
  T result = co_await std::move(task);
  answer_with(answer, std::move(result));
}

// Tasks with no result answer null when they end.
boost::asio::awaitable<void> answer_when_done(boost::asio::awaitable<void> task, Answer answer) {
  co_await std::move(task);
  answer(true, nullptr);
}

// Tells an awaitable result apart so carry_out spawns it instead of answering at once.
template <class T>
inline constexpr bool is_task = false;
template <class T>
inline constexpr bool is_task<boost::asio::awaitable<T>> = true;

// Calls the method with the decoded arguments: a task runs on the core's runtime and answers
// when it ends; a method without a result answers null at once.
template <class Method, class... Args>
void carry_out(state::AgentCore& core, const Method& method, Answer answer, Args... args) {
  using Outcome = std::invoke_result_t<const Method&, state::AgentCore&, Args...>;
  if constexpr (is_task<Outcome>) {
    auto task = answer_when_done(std::invoke(method, core, std::move(args)...), std::move(answer));
    // The task runs detached on the core's executor, so handle_window_command returns before it
    // answers.
    boost::asio::co_spawn(core.shared()->services.executor, std::move(task), boost::asio::detached);
  } else if constexpr (std::is_void_v<Outcome>) {
    std::invoke(method, core, std::move(args)...);
    answer(true, nullptr);
  } else {
    // Any other result is a Status or an AnswerValue, answered at once.
    answer_with(answer, std::invoke(method, core, std::move(args)...));
  }
}

struct WindowCommand {
  std::string_view name;
  // Takes the invocation by reference so the closure can move its answer out.
  std::function<void(state::AgentCore&, WindowInvocation&)> run;
};

// A table row: the arguments decoded by `rules` in order (the first problem is the answer),
// then `method` of the core.
template <class Method, class... Rules>
WindowCommand command(std::string_view name, Method method, Rules... rules) {
  // The method and rules are copied into the closure when the static table is built.
  return {name, [method, rules...](state::AgentCore& core, WindowInvocation& call) {
            std::optional<std::string> problem;
            // Braces: the rules are applied left to right.
            auto args = std::tuple{decode(call, rules, problem)...};
            // The first problem comes from the earliest failing rule in the row's order, since the
            // rules are applied left to right.
            if (problem) {
              call.answer(false, std::move(*problem));
              return;
            }
            // std::apply unpacks the decoded values into carry_out, each moved in.
            std::apply(
                [&](auto&... values) { carry_out(core, method, std::move(call.answer), std::move(values)...); },
                args);
          }};
}

// The state in the very bytes of its "state" event, keys in their declared order.
AnswerValue state_answer(state::AgentCore& core) { return AnswerValue::written(core.state_text()); }

const std::vector<WindowCommand>& window_commands() {
  using state::AgentCore;
  // Built on first use as a function-local static; row order matters only for the lookup.
  // get_state uses a free function, which std::invoke calls with the core as its argument.
  static const std::vector<WindowCommand> table = {
      command("get_state", &state_answer),
      command("stop_reverse_pairing", &AgentCore::stop_reverse_pairing),
      command("refresh_printers", &AgentCore::refresh_printers),
      command("set_autostart", &AgentCore::set_autostart, Flag{"enabled"}),
      command("open_url", &AgentCore::open_url, Text{"url"}),
      command("quit", &AgentCore::quit),
      command("unpair", &AgentCore::unpair, Text{"computerId"}),
      command("pair_with_code", &AgentCore::pair_with_code, Text{"code"}, OptionalText{"name"}),
      command("start_reverse_pairing", &AgentCore::start_reverse_pairing),
      command("sign_in_password", &AgentCore::sign_in_password, Text{"email"}, Text{"password"},
              OptionalText{"name"}),
      command("sign_in_oauth", &AgentCore::sign_in_oauth, Text{"provider"}, OptionalText{"name"}),
  };
  return table;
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
  // A missing key and null both give an empty optional; any other type is an error, e.g. `"name":
  // 5` gives "expected a string or null".
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Err(argument_error(call, key, "expected a string or null"));
  return std::optional<std::string>(value->get<std::string>());
}

bool handle_window_command(state::AgentCore& core, WindowInvocation invocation) {
  for (const WindowCommand& entry : window_commands()) {
    // Names are compared as exact bytes, so case matters.
    if (entry.name == invocation.command) {
      entry.run(core, invocation);
      return true;
    }
  }
  // On false the answer has not been called here.
  return false;
}

}  // namespace kelvra_agent::main
