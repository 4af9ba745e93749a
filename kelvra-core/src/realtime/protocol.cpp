/*
 * Builds the outgoing texts of a realtime session (the websocket address, topic name, join and
 * heartbeat messages) and sorts incoming text frames into a join reply, a channel close, a known
 * broadcast, or nothing. Outgoing JSON goes through compact, so its layout and key order are
 * fixed. Incoming frames are first screened by substring tests and only then parsed, with member
 * and is_string reading the parsed value without throwing on missing keys or wrong types.
 */
#include "kelvra/core/realtime/protocol.hpp"

#include <nlohmann/json.hpp>

#include "kelvra/core/util/json_decode.hpp"

namespace kelvra_core::realtime {

namespace {

using Json = nlohmann::json;

// Replaces non-overlapping matches from left to right, building a new string and copying the
// unmatched stretches between them.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Compact, keys ascending (nlohmann::json keeps objects sorted); text that is not valid UTF-8
// is written with replacement characters rather than failing.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Null when the value is not an object or lacks the key; otherwise a pointer into object, valid
// while object lives.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string websocket_address(std::string_view url, std::string_view key) {
  std::string address(url);
  // Matches anywhere in the text are replaced, not only a leading scheme.
  replace_all(address, "https://", "wss://");
  replace_all(address, "http://", "ws://");
  while (!address.empty() && address.back() == '/') address.pop_back();
  // Trailing slashes were removed just before this, so a base ending in a slash does not produce a
  // doubled slash.
  address += "/realtime/v1/websocket?apikey=";
  // The key is appended without any escaping.
  address += key;
  address += "&vsn=1.0.0";
  return address;
}

std::string topic_text(std::string_view topic) { return "realtime:" + std::string(topic); }

std::string join_message(std::string_view topic_text) {
  // Both references are the fixed text 1, so every join differs only in its topic.
  const Json message = {
      {"event", "phx_join"},
      {"join_ref", "1"},
      {"payload",
       {{"config",
         {{"broadcast", {{"ack", false}, {"self", false}}},
          {"presence", {{"key", ""}}},
          {"private", false}}}}},
      {"ref", "1"},
      {"topic", std::string(topic_text)},
  };
  return compact(message);
}

std::string heartbeat_message(std::uint64_t ref) {
  const Json message = {
      {"event", "heartbeat"},
      {"payload", Json::object()},
      {"ref", std::to_string(ref)},
      {"topic", "phoenix"},
  };
  return compact(message);
}

TextOutcome classify_text(std::string_view text, std::string_view topic_text, bool joined) {
  // These are raw substring tests, so the words may sit anywhere in the frame. Once joined,
  // replies skip this test and are reported only if they are broadcasts of our topic.
  if (!joined && contains(text, "\"phx_reply\"") && contains(text, "\"ok\"") &&
      contains(text, topic_text)) {
    return text_outcome::Joined{};
  }
  if (contains(text, "\"phx_error\"") || contains(text, "\"phx_close\"")) {
    return text_outcome::ChannelClosed{};
  }

  // Deep nesting costs the reader memory and time out of all proportion to the text (and a
  // value nested that deep recurses as deep when freed): such a text is not one of ours.
  if (util::json::nests_too_deep(text)) return text_outcome::Ignore{};
  const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return text_outcome::Ignore{};  // also a text that is not JSON
  if (!is_string(member(message, "topic"), topic_text)) return text_outcome::Ignore{};
  if (!is_string(member(message, "event"), "broadcast")) return text_outcome::Ignore{};
  const Json* payload = member(message, "payload");
  if (!payload) return text_outcome::Ignore{};

  const Json* event = member(*payload, "event");
  if (is_string(event, "jobs")) return RealtimeEvent{RealtimeEvent::Jobs{}};
  if (is_string(event, "revoked")) return RealtimeEvent{RealtimeEvent::Revoked{}};
  // A cancel broadcast without a string job_id in its inner payload falls through and is ignored
  // rather than reported.
  if (is_string(event, "cancel")) {
    const Json* inner = member(*payload, "payload");
    const Json* job_id = inner ? member(*inner, "job_id") : nullptr;
    if (job_id && job_id->is_string()) {
      return RealtimeEvent{RealtimeEvent::Cancel{job_id->get<std::string>()}};
    }
  }
  return text_outcome::Ignore{};
}

}  // namespace kelvra_core::realtime
