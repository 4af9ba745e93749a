/*
 * Implements the browser sign-in's loopback listener and its text helpers. wait moves onto the
 * listener's strand and races three things there: an accept loop that spawns serve for each
 * connection, a notification raised once a callback is answered, and the deadline. serve reads one
 * request head and answers any path other than /callback with a 404. For the first callback it
 * stores the outcome in the shared Impl and then writes the page. When the race ends, a stored
 * outcome wins over the loop's failure or the timeout, and the acceptor and every live socket are
 * closed.
 */
#include "kelvra/core/auth/loopback_callback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <list>
#include <variant>

#include "kelvra/core/util/async/notify.hpp"
#include "kelvra/core/util/text.hpp"

namespace kelvra_core::auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A head ends at the first blank line; a bare "\n\n" is accepted as well as CRLF.
bool head_complete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

}  // namespace

// For "GET /callback?code=x HTTP/1.1" the loop skips "GET" and returns "/callback?code=x"; an
// empty or one-word request gives "/".
std::string request_target(std::string_view request) {
  // Invalid UTF-8 is replaced before splitting, so the returned target is always valid UTF-8.
  const std::string text = util::utf8_lossy(request);
  // Pieces split at ASCII white space (a request line never holds other blanks that matter).
  std::size_t i = 0;
  for (int piece = 0; piece < 2; ++piece) {
    while (i < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(static_cast<unsigned char>(text[i]))) ++i;
    if (start == i) return "/";
    if (piece == 1) return text.substr(start, i - start);
  }
  return "/";
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Every other byte, including each byte of a multi-byte character, becomes upper-case hex,
      // e.g. "/" becomes "%2F" and "~" becomes "%7E".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Decoded bytes may form invalid UTF-8, which is replaced here rather than passed on.
  return util::utf8_lossy(out);
}

CallbackRequest parse_callback_target(std::string_view target) {
  CallbackRequest out;
  // Only an origin-form target ("/path?query") can name the callback.
  if (target.empty() || target.front() != '/') return out;
  // The fragment is cut off before the path or the query is looked at.
  target = target.substr(0, target.find('#'));
  const std::size_t question = target.find('?');
  // The path must be exactly "/callback"; "/callback/" or "/Callback" do not match, and the path
  // itself is not form-decoded.
  if (target.substr(0, question) != "/callback") return out;
  out.is_callback = true;
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Only the name is decoded for the comparison, so "co%64e=1" counts as code; empty pairs such
    // as those from "&&" are skipped.
    if (!pair.empty() && form_decode(pair.substr(0, eq)) == "code") {
      // A bare "code" with no "=" gives an empty code, which still counts as a code rather than
      // NoCode; any later code pair is ignored.
      out.code = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      return out;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::string callback_page(std::string_view heading, std::optional<std::string_view> paragraph) {
  const std::string inner =
      paragraph ? fmt::format("<h2>{}</h2><p>{}</p>", heading, *paragraph) : fmt::format("<h2>{}</h2>", heading);
  const std::string body = fmt::format(
      "<html><body style='font-family:-apple-system,Segoe UI,sans-serif;text-align:center;padding-top:80px'>{}"
      "</body></html>",
      inner);
  // Content-Length counts the body's bytes, and Connection: close tells the browser that no second
  // request follows on this socket.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

util::Result<std::string, std::string> authorize_address(std::string_view supabase_url, std::string_view provider,
                                                         std::string_view redirect_to,
                                                         std::string_view code_challenge) {
  std::string address = std::string(supabase_url) + "/auth/v1/authorize";
  std::string_view rest;
  if (address.starts_with("https://")) {
    rest = std::string_view(address).substr(8);
  } else if (address.starts_with("http://")) {
    rest = std::string_view(address).substr(7);
  } else {
    return util::Err(std::string("relative URL without a base"));
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  // A host part that starts with ':' means only a port was given.
  if (host.empty() || host.front() == ':') return util::Err(std::string("empty host"));
  // Any space or control byte anywhere in the address is refused.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return util::Err(std::string("invalid URL character"));
  }
  // A fragment in the base is moved to the very end, after the added query pairs.
  std::string fragment;
  if (const std::size_t hash = address.find('#'); hash != std::string::npos) {
    fragment = address.substr(hash);
    address.resize(hash);
  }
  const std::size_t question = address.find('?');
  if (question == std::string::npos) {
    address += '?';
  } else if (question + 1 != address.size() && address.back() != '&') {
    address += '&';
  }
  address += "provider=" + form_encode(provider);
  address += "&redirect_to=" + form_encode(redirect_to);
  address += "&code_challenge=" + form_encode(code_challenge);
  address += "&code_challenge_method=s256";
  return address + fragment;
}

// ---- the listener -----------------------------------------------------------------------

struct LoopbackCallback::Impl {
  // The acceptor, every socket and every serve coroutine use this one strand, so their handlers
  // never run at the same time and the shared state below needs no lock.
  explicit Impl(asio::any_io_executor executor) : strand(asio::make_strand(executor)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // Everything below is touched only on the strand.
  std::list<std::weak_ptr<tcp::socket>> connections;
  // Set by the first callback served. Once it is set, later connections are closed without an
  // answer, and wait takes this value as its result.
  std::optional<CallbackOutcome> outcome;
  // Points at wait_on_strand's local Notify and is cleared before that frame ends, so a serve that
  // finishes later skips the notification.
  util::Notify* done = nullptr;  // set while wait() runs

  // Stops accepting and closes every connection still alive; sockets already released by their
  // serve are skipped.
  void close_all() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : connections) {
      if (auto socket = weak.lock()) socket->close(ignored);
    }
    connections.clear();
  }
};

util::Result<std::shared_ptr<LoopbackCallback>, std::string> LoopbackCallback::bind(asio::any_io_executor executor) {
  auto impl = std::make_shared<Impl>(executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back from local_endpoint below.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t port = 0;
  if (!ec) port = impl->acceptor.local_endpoint(ec).port();
  // Each step runs only if the previous ones succeeded, so ec holds the first failure's message.
  if (ec) return util::Err(ec.message());
  return std::shared_ptr<LoopbackCallback>(new LoopbackCallback(std::move(impl), port));
}

std::string LoopbackCallback::redirect_address() const { return fmt::format("http://127.0.0.1:{}/callback", port_); }

namespace {

using Impl = LoopbackCallback::Impl;

// Writes `bytes` unless the connection's time runs out first; failures only end this connection.
asio::awaitable<void> write_answer(tcp::socket& socket, util::Clock& clock, util::Clock::time_point until,
                                   std::string bytes) {
  auto write = asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  auto expire = clock.sleep_until(until);
  // The write races the connection's own deadline, the same one used for the read, so a client
  // that stops reading cannot hold the socket past it.
  auto written = co_await (std::move(write) || std::move(expire));
  boost::system::error_code ignored;
  // Shutting down the send side marks the end of the answer before any draining.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread input would reset the connection and could destroy the answer before
  // the browser reads it: take what is left of the request first (what has arrived, bounded).
  if (written.index() == 0 && !std::get<0>(std::get<0>(written))) {
    std::array<char, 4096> sink{};
    // Only bytes already available are read, at most about 64 KiB in 4 KiB chunks, so this never
    // blocks waiting for more.
    for (std::size_t drained = 0; drained < 64 * 1024;) {
      const std::size_t ready = socket.available(ignored);
      if (ignored || ready == 0) break;
      const std::size_t n = socket.read_some(asio::buffer(sink), ignored);
      if (ignored) break;
      drained += n;
    }
  }
  socket.close(ignored);
}

// One connection: read its request head (within the read limit, at most 8 KiB), answer it.
asio::awaitable<void> serve(std::shared_ptr<Impl> impl, std::shared_ptr<tcp::socket> socket,
                            std::shared_ptr<util::Clock> clock, util::Clock::duration read_limit,
                            std::shared_ptr<const CallbackPages> pages) {
  // This single deadline covers both reading the head and writing the answer.
  const auto until = clock->deadline_after(read_limit);
  std::string head;
  std::array<char, 2048> chunk{};
  while (head.size() < kMaxRequestHead && !head_complete(head)) {
    // Each read is capped so the head never grows past kMaxRequestHead bytes.
    const std::size_t room = std::min(chunk.size(), kMaxRequestHead - head.size());
    auto read = socket->async_read_some(asio::buffer(chunk.data(), room), asio::as_tuple(asio::use_awaitable));
    auto expire = clock->sleep_until(until);
    auto got = co_await (std::move(read) || std::move(expire));
    if (got.index() != 0) break;  // the read limit passed: judge what came, if anything
    auto [ec, n] = std::get<0>(got);
    head.append(chunk.data(), n);
    if (ec) break;  // closed or broken: judge what came, if anything
  }
  boost::system::error_code ignored;
  // If nothing arrived, or a callback has already been decided, the connection is closed without
  // an answer.
  if (head.empty() || impl->outcome) {
    socket->close(ignored);
    co_return;
  }
  // A head cut short by the size cap or the deadline is still judged by its request line.
  const CallbackRequest request = parse_callback_target(request_target(head));
  if (!request.is_callback) {
    // Any other target, e.g. "/", gets an empty 404, and the wait goes on.
    co_await write_answer(*socket, *clock, until, std::string(kNotFoundAnswer));
    co_return;
  }
  // The first callback decides; its page is written before the sign-in goes on. A browser
  // that went away meanwhile does not undo a code that arrived.
  CallbackOutcome outcome = request.code ? CallbackOutcome{CallbackOutcome::Kind::Code, *request.code}
                                         : CallbackOutcome{CallbackOutcome::Kind::NoCode, {}};
  const std::string page = request.code ? callback_page(pages->success_heading, pages->success_paragraph)
                                        : callback_page(pages->failure_heading, std::nullopt);
  // The outcome is stored before the page is written, so a connection whose head arrives during
  // the write is already turned away.
  impl->outcome = std::move(outcome);
  co_await write_answer(*socket, *clock, until, page);
  // wait_on_strand is woken only after the page is out or the write's deadline has passed; done is
  // null if the wait has already ended.
  if (impl->done) impl->done->notify_one();
}

asio::awaitable<CallbackOutcome> accept_loop(std::shared_ptr<Impl> impl, std::shared_ptr<util::Clock> clock,
                                             util::Clock::duration read_limit,
                                             std::shared_ptr<const CallbackPages> pages) {
  for (;;) {
    // Each socket is bound to the strand, so its completions run in step with the rest of the
    // listener's state.
    auto socket = std::make_shared<tcp::socket>(impl->strand);
    auto [ec] = co_await impl->acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors and the like pass; anything else ends the wait.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        co_await clock->sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      co_return CallbackOutcome{CallbackOutcome::Kind::Failed, ec.message()};
    }
    // Entries for finished connections are pruned before the new one is added, so the list does
    // not grow with old sockets.
    impl->connections.remove_if([](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
    impl->connections.push_back(socket);
    // Each connection runs detached, so a slow or idle one does not hold up the next accept.
    asio::co_spawn(impl->strand, serve(impl, socket, clock, read_limit, pages), asio::detached);
  }
}

asio::awaitable<CallbackOutcome> wait_on_strand(std::shared_ptr<Impl> impl, std::shared_ptr<util::Clock> clock,
                                                util::Clock::time_point deadline, CallbackPages pages,
                                                util::Clock::duration read_limit) {
  util::Notify done;
  impl->done = &done;
  // The pages sit behind one shared pointer, so every detached serve keeps them alive after this
  // frame has ended.
  auto shared_pages = std::make_shared<const CallbackPages>(std::move(pages));
  auto accepting = accept_loop(impl, clock, read_limit, shared_pages);
  auto finished = done.notified();
  auto expire = clock->sleep_until(deadline);
  // The || race returns when the first of the three finishes and cancels the others; index 0 is
  // the accept loop, 1 the notification and 2 the deadline.
  auto first = co_await (std::move(accepting) || std::move(finished) || std::move(expire));
  impl->done = nullptr;
  CallbackOutcome outcome;
  // This is checked first because a stored callback decides the result even when the deadline or a
  // failing accept ended the race.
  if (impl->outcome) {
    outcome = *impl->outcome;  // a callback came (also when it won the race with the deadline)
  } else if (first.index() == 0) {
    outcome = std::get<0>(std::move(first));
  } else {
    outcome = CallbackOutcome{CallbackOutcome::Kind::TimedOut, {}};
  }
  // Closing the acceptor and sockets ends any serve that is still reading or writing.
  impl->close_all();
  co_return outcome;
}

}  // namespace

asio::awaitable<CallbackOutcome> LoopbackCallback::wait(std::shared_ptr<util::Clock> clock,
                                                        util::Clock::time_point deadline, CallbackPages pages,
                                                        util::Clock::duration read_limit) {
  auto impl = impl_;
  auto run = wait_on_strand(impl, std::move(clock), deadline, std::move(pages), read_limit);
  // The whole wait runs on the listener's strand, so the shared state is touched only there; impl
  // is copied so it stays alive for the call.
  co_return co_await asio::co_spawn(impl->strand, std::move(run), asio::use_awaitable);
}

}  // namespace kelvra_core::auth
