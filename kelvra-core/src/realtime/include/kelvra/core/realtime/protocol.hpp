#pragma once
// The Phoenix Channels messages of one realtime session (serializer 1.0.0: one JSON object
// per text frame), kept free of sockets and timers so that they can be tested on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvra/core/realtime/event.hpp"

namespace kelvra_core::realtime {

// The websocket address for a realtime base address and key: "https://" becomes "wss://" and
// "http://" becomes "ws://" (exact case), trailing slashes go, then the endpoint path, the key
// as given and the protocol version are appended.
std::string websocket_address(std::string_view url, std::string_view key);

// "realtime:" followed by the account's topic.
std::string topic_text(std::string_view topic);

// The join message for a topic text, compact with its keys in ascending order.
std::string join_message(std::string_view topic_text);

// A heartbeat message carrying `ref` as its reference.
std::string heartbeat_message(std::uint64_t ref);

// What an incoming text frame asks of the session.
namespace text_outcome {
struct Ignore {
  friend bool operator==(const Ignore&, const Ignore&) = default;
};
// The reply to our join: the session becomes joined and reports Connected.
struct Joined {
  friend bool operator==(const Joined&, const Joined&) = default;
};
// The server closed or failed the channel: the session ends.
struct ChannelClosed {
  friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};
}  // namespace text_outcome

using TextOutcome =
    std::variant<text_outcome::Ignore, text_outcome::Joined, text_outcome::ChannelClosed, RealtimeEvent>;

// Decides what a text frame means, testing the raw text in a fixed order: the join reply
// (only while not joined), then the channel error and close events of any topic, then the
// broadcasts of our topic read as JSON.
TextOutcome classify_text(std::string_view text, std::string_view topic_text, bool joined);

}  // namespace kelvra_core::realtime
