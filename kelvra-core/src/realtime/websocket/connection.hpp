#pragma once
// The websocket over either stream, as Boost.Beast templates: the connection, its reader, the
// transport and the shared part of the opening. Included only by plain.cpp and tls.cpp, so
// each stream type is instantiated in one file.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "kelvra/core/util/async/channel.hpp"
#include "opening.hpp"

namespace kelvra_core::realtime::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace beast_ws = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;

inline constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Frames read ahead of the session; control frames beyond this while the session is busy are
// dropped (pings are answered by the client in any case).
inline constexpr std::size_t kFrameQueue = 8;

// The websocket and its read buffer, shared by the transport and its reader.
template <class Ws>
struct Connection {
  template <class... Args>
  explicit Connection(Args&&... args) : ws(std::forward<Args>(args)...) {}
  Ws ws;
  beast::flat_buffer buffer;
};

// Reads messages until the stream ends, handing each to the transport. Runs on the strand.
template <class Ws>
awaitable<void> read_frames(std::shared_ptr<Connection<Ws>> conn, util::Sender<ReadResult> out) {
  for (;;) {
    auto [ec, size] = co_await conn->ws.async_read(conn->buffer, tuple_awaitable);
    (void)size;
    ReadResult result = ReadResult::end();
    if (ec == beast_ws::error::closed) {
      result = ReadResult::of(Frame{FrameKind::Close, {}});
    } else if (ec == net::error::eof) {
      result = ReadResult::end();
    } else if (ec) {
      result = ReadResult::failed(ec.message());
    } else {
      result = ReadResult::of(Frame{conn->ws.got_text() ? FrameKind::Text : FrameKind::Binary,
                                    beast::buffers_to_string(conn->buffer.data())});
      conn->buffer.consume(conn->buffer.size());
    }
    const bool last =
        result.kind != ReadResult::Kind::Frame || result.frame.kind == FrameKind::Close;
    const bool sent = co_await out.send(std::move(result));
    if (!sent || last) co_return;
  }
}

template <class Ws>
awaitable<beast::error_code> write_text_on(std::shared_ptr<Connection<Ws>> conn, std::string text) {
  conn->ws.text(true);
  auto [ec, size] = co_await conn->ws.async_write(net::buffer(text), tuple_awaitable);
  (void)size;
  co_return ec;
}

template <class Ws>
awaitable<beast::error_code> write_pong_on(std::shared_ptr<Connection<Ws>> conn,
                                           std::string payload) {
  beast_ws::ping_data data;
  payload.resize(std::min(payload.size(), data.max_size()));
  data.assign(payload.data(), payload.size());
  auto [ec] = co_await conn->ws.async_pong(data, tuple_awaitable);
  co_return ec;
}

template <class Ws>
class BeastTransport final : public Transport {
 public:
  BeastTransport(Strand strand, std::shared_ptr<Connection<Ws>> conn,
                 util::Receiver<ReadResult> frames)
      : strand_(std::move(strand)), conn_(std::move(conn)), frames_(std::move(frames)) {}
  ~BeastTransport() override { close(); }

  awaitable<ReadResult> read() override {
    std::optional<ReadResult> next = co_await frames_.recv();
    co_return next ? std::move(*next) : ReadResult::end();
  }

  awaitable<util::Status<TransportError>> write_text(std::string text) override {
    co_return status(co_await net::co_spawn(strand_, write_text_on(conn_, std::move(text)),
                                            net::use_awaitable));
  }

  awaitable<util::Status<TransportError>> write_pong(std::string payload) override {
    co_return status(co_await net::co_spawn(strand_, write_pong_on(conn_, std::move(payload)),
                                            net::use_awaitable));
  }

  void close() override {
    if (closed_.exchange(true)) return;
    net::post(strand_, [conn = conn_] { beast::get_lowest_layer(conn->ws).close(); });
  }

 private:
  static util::Status<TransportError> status(const beast::error_code& ec) {
    if (ec) return util::Err(TransportError{ec.message()});
    return util::Unit{};
  }

  Strand strand_;
  std::shared_ptr<Connection<Ws>> conn_;
  util::Receiver<ReadResult> frames_;
  std::atomic<bool> closed_{false};
};

using Resolved = std::tuple<beast::error_code, tcp::resolver::results_type>;

// The host's addresses. A lookup on the pool runs getaddrinfo there with a resolver of its own
// context, so the runtime's context never starts Asio's resolver thread.
inline awaitable<Resolved> resolve(const WebsocketTarget& target, const WebsocketOptions& options) {
  if (!options.lookup_pool) {
    tcp::resolver resolver(co_await net::this_coro::executor);
    co_return co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
  }
  auto lookup = [host = target.host, port = target.port]() -> Resolved {
    net::io_context own;
    tcp::resolver resolver(own);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    return {ec, std::move(results)};
  };
  co_return co_await options.lookup_pool->run(std::move(lookup));
}

template <class Ws>
awaitable<std::string> connect_tcp(Connection<Ws>& conn, const WebsocketTarget& target,
                                   const WebsocketOptions& options) {
  auto [resolve_ec, endpoints] = co_await resolve(target, options);
  if (resolve_ec) co_return resolve_ec.message();
  auto& stream = beast::get_lowest_layer(conn.ws);
  stream.expires_after(options.handshake_timeout);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, tuple_awaitable);
  (void)endpoint;
  if (connect_ec) co_return connect_ec.message();
  // Frames are small and each is wanted at once: no waiting to coalesce them with the next.
  beast::error_code nodelay_ec;
  stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
  co_return std::string();
}

// The websocket handshake, then the reader. Runs on the strand.
template <class Ws>
awaitable<Opened> finish_opening(Strand strand, std::shared_ptr<Connection<Ws>> conn,
                                 const WebsocketTarget& target, const WebsocketOptions& options) {
  beast::get_lowest_layer(conn->ws).expires_never();  // the websocket's own timer takes over
  conn->ws.set_option(beast_ws::stream_base::timeout{
      options.handshake_timeout, beast_ws::stream_base::none(), false});
  conn->ws.read_message_max(options.max_message_size);

  beast_ws::response_type response;
  auto [ec] = co_await conn->ws.async_handshake(response, target.host_header, target.target,
                                                tuple_awaitable);
  if (ec) {
    std::string message = ec.message();
    if (ec == beast_ws::error::upgrade_declined) {
      message += fmt::format(" (HTTP status {})", response.result_int());
    }
    co_return Opened{nullptr, std::move(message)};
  }

  auto [frames_in, frames] = util::make_channel<ReadResult>(kFrameQueue);
  // Control frames are reported as they arrive, while the read of a message goes on. A close
  // frame is reported here too, before the client's own close reply and shutdown, whose
  // errors would otherwise stand in for it.
  conn->ws.control_callback([out = frames_in](beast_ws::frame_type kind, beast::string_view data) {
    const FrameKind frame_kind = kind == beast_ws::frame_type::ping   ? FrameKind::Ping
                                 : kind == beast_ws::frame_type::pong ? FrameKind::Pong
                                                                       : FrameKind::Close;
    (void)out.try_send(ReadResult::of(Frame{frame_kind, std::string(data)}));
  });
  net::co_spawn(strand, read_frames(conn, std::move(frames_in)), net::detached);
  co_return Opened{std::make_shared<BeastTransport<Ws>>(strand, conn, std::move(frames)), {}};
}

}  // namespace kelvra_core::realtime::websocket
