// The connector: parses the address and opens the websocket of its kind (websocket/).
#include "kelvra/core/realtime/websocket_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvra/core/api/root_certificates.hpp"
#include "kelvra/core/realtime/address.hpp"
#include "websocket/opening.hpp"

namespace kelvra_core::realtime {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using net::awaitable;
using websocket::Opened;
using websocket::Strand;

// Opens plain or TLS websockets from parsed addresses, each on a new strand of the caller's
// executor. One TLS context, built in the constructor, serves every connection. If building it
// failed, the error is kept and returned by every TLS connect, while plain connects still work.
class BeastConnector final : public Connector {
 public:
  explicit BeastConnector(WebsocketOptions options) : options_(std::move(options)) {
    tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    // Failures here and in the root store are kept in ec rather than thrown, so construction
    // itself always succeeds.
    tls_->set_verify_mode(ssl::verify_peer, ec);
    // The roots are the process's shared store (the HTTP clients use the same one).
    std::string extra;
    // The extra PEM roots are joined into one text, each followed by a newline, so a block that
    // lacks its final newline does not run into the next one.
    for (const std::string& pem : options_.extra_roots_pem) {
      extra += pem;
      extra += '\n';
    }
    auto roots = api::shared_root_store(extra);
    // A null store counts as a set-up failure and is reported as invalid_argument.
    if (!ec && !roots) ec = boost::asio::error::invalid_argument;
    if (!ec) SSL_CTX_set1_cert_store(tls_->native_handle(), roots.get());
    if (ec) tls_error_ = "TLS set-up failed: " + ec.message();
  }

  awaitable<util::Result<std::shared_ptr<Transport>, TransportError>> connect(
      std::string address) override {
    auto target = parse_websocket_address(address);
    if (!target) co_return util::Err(TransportError{std::move(target.error())});
    if (target->tls && !tls_error_.empty()) co_return util::Err(TransportError{tls_error_});

    // Each connection gets its own strand, so its reader, writes and close are serialized on it
    // while separate connections stay independent.
    Strand strand = net::make_strand(co_await net::this_coro::executor);
    // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
    Opened opened;
    if (target->tls) {
      // The opening coroutine also runs on the strand; its result is assigned to the Opened
      // declared above, which is why Opened needs a default constructor.
      opened = co_await net::co_spawn(strand, websocket::open_tls(strand, std::move(*target), options_, tls_),
                                      net::use_awaitable);
    } else {
      opened = co_await net::co_spawn(strand, websocket::open_plain(strand, std::move(*target), options_),
                                      net::use_awaitable);
    }
    // A null transport means the opening failed, and its error text is passed to the caller.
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

// Uses default options except for the lookup pool; with a null pool, resolve uses Asio's resolver
// on the calling context.
std::shared_ptr<Connector> make_websocket_connector(std::shared_ptr<util::BlockingPool> lookup_pool) {
  WebsocketOptions options;
  options.lookup_pool = std::move(lookup_pool);
  return make_websocket_connector(std::move(options));
}

}  // namespace kelvra_core::realtime
