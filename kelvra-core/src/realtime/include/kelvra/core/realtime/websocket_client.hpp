#pragma once
// The real websocket client (RFC 6455 over TCP, or over TLS for "wss" addresses), behind the
// Connector interface. TLS always verifies the peer's chain against the built-in public roots
// and the certificate's host name (or IP address) against the address.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kelvra/core/realtime/transport.hpp"

namespace kelvra_core::realtime {

struct WebsocketOptions {
  // Limit for the opening: connecting, the TLS handshake and the websocket handshake each.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  // Largest message accepted; a larger one is a receive error.
  std::size_t max_message_size = 1024 * 1024;
  // Test seam: PEM certificates trusted besides the built-in roots (a test server's own
  // root). Never filled from settings.
  std::vector<std::string> extra_roots_pem;
};

std::shared_ptr<Connector> make_websocket_connector(WebsocketOptions options = {});

}  // namespace kelvra_core::realtime
