// The websocket over TLS ("wss" addresses). The peer's chain is checked against the context's
// roots and its certificate against the host name or IP address.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "connection.hpp"

namespace kelvra_core::realtime::websocket {

namespace ssl = net::ssl;
using TlsWs = beast_ws::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// Returns true when the host parses as an IPv4 or IPv6 literal; make_address reports anything else
// through ec instead of throwing.
bool is_ip_address(const std::string& host) {
  beast::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

awaitable<Opened> open_tls(Strand strand, WebsocketTarget target, WebsocketOptions options,
                           std::shared_ptr<ssl::context> tls) {
  // The stream is built from the connector's shared context, so it takes on that context's root
  // store and verify mode.
  auto conn = std::make_shared<Connection<TlsWs>>(strand, *tls);
  std::string error = co_await connect_tcp(*conn, target, options);
  if (!error.empty()) co_return Opened{nullptr, std::move(error)};

  auto& tls_stream = conn->ws.next_layer();
  SSL* handle = tls_stream.native_handle();
  // These checks go on this connection's own SSL handle and must be set before async_handshake
  // below, which is where the chain and the name are checked.
  tls_stream.set_verify_mode(ssl::verify_peer);
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  // An IP literal is matched against the certificate's IP entries. A name is sent as SNI and
  // matched against its DNS names. No SNI is sent for an IP, because SNI carries host names only.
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
    // A wildcard must cover a whole label, so a pattern such as w*.example.com is refused.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }

  // The TCP timer bounds the TLS handshake; finish_opening later clears it and leaves timing to
  // the websocket's own timeout.
  beast::get_lowest_layer(conn->ws).expires_after(options.handshake_timeout);
  auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (ec) {
    std::string message = ec.message();
    // A failed chain or name check shows up only as a generic handshake error; the verify result
    // adds the reason, such as an expired certificate.
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) message += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    co_return Opened{nullptr, std::move(message)};
  }
  co_return co_await finish_opening(strand, conn, target, options);
}

}  // namespace kelvra_core::realtime::websocket
