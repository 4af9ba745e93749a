// The only translation unit that includes Boost.Beast: it is slow to compile, so everything
// that can be decided without a socket lives elsewhere. Two stream types are instantiated:
// websocket over plain TCP and websocket over TLS.
#include "kelvra/core/realtime/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>

#include "kelvra/core/api/root_certificates.hpp"
#include "kelvra/core/realtime/address.hpp"
#include "kelvra/core/util/async/channel.hpp"

namespace kelvra_core::realtime {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using Strand = net::strand<net::any_io_executor>;

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Frames read ahead of the session; control frames beyond this while the session is busy are
// dropped (pings are answered by the client in any case).
constexpr std::size_t kFrameQueue = 8;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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
    if (ec == websocket::error::closed) {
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
  websocket::ping_data data;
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

// What the opening coroutine hands back (co_spawn needs a default-constructible result).
struct Opened {
  std::shared_ptr<Transport> transport;
  std::string error;
};

bool is_ip_address(const std::string& host) {
  beast::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
awaitable<std::string> connect_tcp(Connection<Ws>& conn, const WebsocketTarget& target,
                                   const WebsocketOptions& options) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port,
                                                                 tuple_awaitable);
  if (resolve_ec) co_return resolve_ec.message();
  auto& stream = beast::get_lowest_layer(conn.ws);
  stream.expires_after(options.handshake_timeout);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, tuple_awaitable);
  (void)endpoint;
  if (connect_ec) co_return connect_ec.message();
  co_return std::string();
}

// The websocket handshake, then the reader. Runs on the strand.
template <class Ws>
awaitable<Opened> finish_opening(Strand strand, std::shared_ptr<Connection<Ws>> conn,
                                 const WebsocketTarget& target, const WebsocketOptions& options) {
  beast::get_lowest_layer(conn->ws).expires_never();  // the websocket's own timer takes over
  conn->ws.set_option(websocket::stream_base::timeout{
      options.handshake_timeout, websocket::stream_base::none(), false});
  conn->ws.read_message_max(options.max_message_size);

  websocket::response_type response;
  auto [ec] = co_await conn->ws.async_handshake(response, target.host_header, target.target,
                                                tuple_awaitable);
  if (ec) {
    std::string message = ec.message();
    if (ec == websocket::error::upgrade_declined) {
      message += fmt::format(" (HTTP status {})", response.result_int());
    }
    co_return Opened{nullptr, std::move(message)};
  }

  auto [frames_in, frames] = util::make_channel<ReadResult>(kFrameQueue);
  // Control frames are reported as they arrive, while the read of a message goes on. A close
  // frame is reported here too, before the client's own close reply and shutdown, whose
  // errors would otherwise stand in for it.
  conn->ws.control_callback([out = frames_in](websocket::frame_type kind, beast::string_view data) {
    const FrameKind frame_kind = kind == websocket::frame_type::ping   ? FrameKind::Ping
                                 : kind == websocket::frame_type::pong ? FrameKind::Pong
                                                                       : FrameKind::Close;
    (void)out.try_send(ReadResult::of(Frame{frame_kind, std::string(data)}));
  });
  net::co_spawn(strand, read_frames(conn, std::move(frames_in)), net::detached);
  co_return Opened{std::make_shared<BeastTransport<Ws>>(strand, conn, std::move(frames)), {}};
}

awaitable<Opened> open_plain(Strand strand, WebsocketTarget target, WebsocketOptions options) {
  auto conn = std::make_shared<Connection<PlainWs>>(strand);
  std::string error = co_await connect_tcp(*conn, target, options);
  if (!error.empty()) co_return Opened{nullptr, std::move(error)};
  co_return co_await finish_opening(strand, conn, target, options);
}

awaitable<Opened> open_tls(Strand strand, WebsocketTarget target, WebsocketOptions options,
                           std::shared_ptr<ssl::context> tls) {
  auto conn = std::make_shared<Connection<TlsWs>>(strand, *tls);
  std::string error = co_await connect_tcp(*conn, target, options);
  if (!error.empty()) co_return Opened{nullptr, std::move(error)};

  auto& tls_stream = conn->ws.next_layer();
  SSL* handle = tls_stream.native_handle();
  tls_stream.set_verify_mode(ssl::verify_peer);
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (is_ip_address(target.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
      co_return Opened{nullptr, "TLS set-up failed: bad IP address"};
    }
  } else {
    // Server name for the peer, and the name its certificate must carry.
    if (SSL_set_tlsext_host_name(handle, target.host.c_str()) != 1 ||
        SSL_set1_host(handle, target.host.c_str()) != 1) {
      co_return Opened{nullptr, "TLS set-up failed: bad host name"};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }

  beast::get_lowest_layer(conn->ws).expires_after(options.handshake_timeout);
  auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (ec) {
    std::string message = ec.message();
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) message += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    co_return Opened{nullptr, std::move(message)};
  }
  co_return co_await finish_opening(strand, conn, target, options);
}

class BeastConnector final : public Connector {
 public:
  explicit BeastConnector(WebsocketOptions options) : options_(std::move(options)) {
    tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    tls_->set_verify_mode(ssl::verify_peer, ec);
    const std::string_view roots = api::root_certificates_pem();
    if (!ec) tls_->add_certificate_authority(net::buffer(roots.data(), roots.size()), ec);
    for (const std::string& pem : options_.extra_roots_pem) {
      if (!ec) tls_->add_certificate_authority(net::buffer(pem), ec);
    }
    if (ec) tls_error_ = "TLS set-up failed: " + ec.message();
  }

  awaitable<util::Result<std::shared_ptr<Transport>, TransportError>> connect(
      std::string address) override {
    auto target = parse_websocket_address(address);
    if (!target) co_return util::Err(TransportError{std::move(target.error())});
    if (target->tls && !tls_error_.empty()) co_return util::Err(TransportError{tls_error_});

    Strand strand = net::make_strand(co_await net::this_coro::executor);
    // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
    Opened opened;
    if (target->tls) {
      opened = co_await net::co_spawn(strand, open_tls(strand, std::move(*target), options_, tls_),
                                      net::use_awaitable);
    } else {
      opened = co_await net::co_spawn(strand, open_plain(strand, std::move(*target), options_),
                                      net::use_awaitable);
    }
    if (!opened.transport) co_return util::Err(TransportError{std::move(opened.error)});
    co_return std::move(opened.transport);
  }

 private:
  WebsocketOptions options_;
  std::shared_ptr<ssl::context> tls_;
  std::string tls_error_;
};

}  // namespace

std::shared_ptr<Connector> make_websocket_connector(WebsocketOptions options) {
  return std::make_shared<BeastConnector>(std::move(options));
}

}  // namespace kelvra_core::realtime
