#pragma once
// Splitting a websocket address into what the client needs to reach it.
#include <string>
#include <string_view>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::realtime {

struct WebsocketTarget {
  bool tls = false;          // "wss"
  std::string host;          // name or address, IPv6 without brackets
  std::string port;          // decimal; 80 or 443 unless the address names one
  std::string host_header;   // the Host header: host (bracketed for IPv6), ":port" if given
  std::string target;        // path and query, starting with "/"
  friend bool operator==(const WebsocketTarget&, const WebsocketTarget&) = default;
};

// Accepts "ws://" and "wss://" addresses. The error text never repeats the address, whose
// query carries the key.
util::Result<WebsocketTarget, std::string> parse_websocket_address(std::string_view address);

}  // namespace kelvra_core::realtime
