#pragma once
// How the connector opens a websocket of either kind. Each kind is compiled in its own file
// (plain.cpp, tls.cpp), the only ones that see Boost.Beast's stream templates.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>

#include "kelvra/core/realtime/address.hpp"
#include "kelvra/core/realtime/transport.hpp"
#include "kelvra/core/realtime/websocket_client.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kelvra_core::realtime::websocket {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// What the opening coroutine hands back (co_spawn needs a default-constructible result).
struct Opened {
  std::shared_ptr<Transport> transport;
  std::string error;
};

// Connect, then the websocket handshake; on success the reader runs on the strand.
boost::asio::awaitable<Opened> open_plain(Strand strand, WebsocketTarget target,
                                          WebsocketOptions options);
// Connect, the TLS handshake with the peer checked against `tls` and the host, then the
// websocket handshake.
boost::asio::awaitable<Opened> open_tls(Strand strand, WebsocketTarget target,
                                        WebsocketOptions options,
                                        std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace kelvra_core::realtime::websocket
