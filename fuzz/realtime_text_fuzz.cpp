// Text frames of the realtime channel through the session's text rules, and addresses through
// the websocket address rules: none may crash or hang, and the raw-text rules must hold.
// Input: byte 0 bit 0 = joined, byte 1 = length of the topic, the topic, then the frame text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvra/core/realtime/address.hpp"
#include "kelvra/core/realtime/protocol.hpp"

namespace {

using namespace kelvra_core::realtime;

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

void check_text(std::string_view text, const std::string& topic, bool joined) {
  const TextOutcome outcome = classify_text(text, topic, joined);
  const bool join_reply = !joined && contains(text, "\"phx_reply\"") && contains(text, "\"ok\"") &&
                          contains(text, topic);
  const bool channel_end = contains(text, "\"phx_error\"") || contains(text, "\"phx_close\"");
  if (std::holds_alternative<text_outcome::Joined>(outcome) != join_reply) __builtin_trap();
  if (std::holds_alternative<text_outcome::ChannelClosed>(outcome) != (!join_reply && channel_end)) {
    __builtin_trap();
  }
  if (!(classify_text(text, topic, joined) == outcome)) __builtin_trap();
}

void check_address(std::string_view url, std::string_view key) {
  const std::string address = websocket_address(url, key);
  if (!address.ends_with("&vsn=1.0.0")) __builtin_trap();
  for (const std::string_view candidate : {std::string_view(address), url}) {
    auto parsed = parse_websocket_address(candidate);
    if (parsed) {
      if (parsed->host.empty() || !parsed->target.starts_with("/") || parsed->port.empty()) __builtin_trap();
    } else if (!parsed.error().starts_with("invalid websocket address: ")) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool joined = (data[0] & 1) != 0;
  const std::size_t topic_size = std::min<std::size_t>(data[1], size - 2);
  const std::string topic(reinterpret_cast<const char*>(data + 2), topic_size);
  const std::string_view text(reinterpret_cast<const char*>(data + 2 + topic_size), size - 2 - topic_size);
  check_text(text, topic_text(topic), joined);
  check_address(text, topic);
  return 0;
}
