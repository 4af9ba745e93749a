#pragma once
// The script that gives the page its `window.shell` (run before the page's own scripts), and
// the JSON envelope of the answers handed back to it.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kelvra_agent::shell {

// The name under which the page posts its invocations (window.webkit.messageHandlers.<name>).
inline constexpr const char* kMessageHandlerName = "kelvraShell";

// `shell.invoke(command, args)` posts {"command", "args"} as JSON text and gets back one of these
// envelopes as JSON text, resolving with `value` when `ok` and rejecting with it otherwise.
// `shell.listen(event, fn)` calls fn({event, payload}) for each event; it returns a function that
// stops listening. Events arrive through a function call whose arguments are data (the event
// name and the payload's JSON text), never through script text built from them.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const post = window.webkit.messageHandlers.kelvraShell;
  const listeners = new Map();
  const invoke = (command, args) =>
    post.postMessage(JSON.stringify({ command: String(command), args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.value;
      });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  };
  const deliver = (event, payloadJson) => {
    const payload = JSON.parse(payloadJson);
    for (const handler of listeners.get(event) || []) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, 'shell', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__kelvraShellDeliver', { value: deliver });
})();)JS";

// The body of the function called with the arguments `event` and `payload` to deliver an event.
inline constexpr const char* kDeliverBody =
    "if (window.__kelvraShellDeliver) window.__kelvraShellDeliver(event, payload);";

// The value comes as JSON text and goes into the envelope unchanged.
inline std::string answer_envelope(bool ok, std::string_view value_json) {
  std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  text.append(value_json).append(1, '}');
  return text;
}

// A failure the view makes itself: a JSON string.
inline std::string failure_json(std::string_view message) {
  return nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvra_agent::shell
