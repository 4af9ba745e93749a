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
#include "kelvra/core/util/async/blocking_pool.hpp"

namespace kelvra_core::realtime {

struct WebsocketOptions {
  // Limit for the opening: connecting, the TLS handshake and the websocket handshake each.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  // Largest message accepted; a larger one is a receive error. The channel's messages (join
  // reply, heartbeat replies, broadcasts of a job id) are a few hundred bytes.
  std::size_t max_message_size = 64 * 1024;
  // Test seam: PEM certificates trusted besides the built-in roots (a test server's own
  // root). Never filled from settings.
  std::vector<std::string> extra_roots_pem;
  // Where host names are looked up (the lookup blocks): on this pool, whose threads end when
  // idle. Empty: Asio's own resolver, which keeps a thread for as long as the runtime lives.
  std::shared_ptr<util::BlockingPool> lookup_pool;
};

std::shared_ptr<Connector> make_websocket_connector(WebsocketOptions options = {});

// The real connector with the default options, looking host names up on `lookup_pool`.
std::shared_ptr<Connector> make_websocket_connector(std::shared_ptr<util::BlockingPool> lookup_pool);

}  // namespace kelvra_core::realtime
