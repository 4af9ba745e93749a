// The websocket over plain TCP ("ws" addresses).
#include "connection.hpp"

namespace kelvra_core::realtime::websocket {

using PlainWs = beast_ws::stream<beast::tcp_stream>;

// Plain TCP needs no step between connecting and the websocket handshake, so an empty error from
// connect_tcp leads straight to finish_opening, which also starts the reader.
awaitable<Opened> open_plain(Strand strand, WebsocketTarget target, WebsocketOptions options) {
  auto conn = std::make_shared<Connection<PlainWs>>(strand);
  std::string error = co_await connect_tcp(*conn, target, options);
  if (!error.empty()) co_return Opened{nullptr, std::move(error)};
  co_return co_await finish_opening(strand, conn, target, options);
}

}  // namespace kelvra_core::realtime::websocket
