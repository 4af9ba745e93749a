#pragma once
// The browser sign-in's loopback callback: a short-lived HTTP/1.1 listener on 127.0.0.1 that
// receives the browser's redirect with the authorization code.
//
//   auto listener = LoopbackCallback::bind(executor);          // port chosen by the system
//   open_browser(authorize_address(..., (*listener)->redirect_address(), ...));
//   auto outcome = co_await (*listener)->wait(clock, clock->deadline_after(300s), pages);
//
// Each connection is served on its own, with a read deadline and a cap on the request head, so
// an idle spare connection of the browser, an empty or broken request or a client that goes
// away ends only that connection; the listener keeps waiting for the real callback until the
// deadline. Writes never raise SIGPIPE.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::auth {

inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::chrono::seconds kConnectionReadLimit{10};

// The texts of the two pages, already in the user's language (inserted without escaping).
struct CallbackPages {
  std::string success_heading;
  std::string success_paragraph;
  std::string failure_heading;
};

struct CallbackOutcome {
  enum class Kind {
    Code,      // "/callback" with a code; `text` is the code
    NoCode,    // "/callback" without a code (the user cancelled or the provider refused)
    TimedOut,  // the deadline passed first
    Failed,    // the listener failed; `text` describes it
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// The request target of a request's bytes: the second white-space separated piece of the
// text (invalid UTF-8 replaced), or "/" when there is none.
std::string request_target(std::string_view request);

// What a request target asks for.
struct CallbackRequest {
  bool is_callback = false;         // the path is exactly "/callback"
  std::optional<std::string> code;  // the form-decoded value of the first "code" pair
};
CallbackRequest parse_callback_target(std::string_view target);

// The whole answer (status line, headers, body) of a page with a heading and, optionally, a
// paragraph.
std::string callback_page(std::string_view heading, std::optional<std::string_view> paragraph);

class LoopbackCallback {
 public:
  // Binds 127.0.0.1 on a port the system chooses. The error is the system's text.
  static util::Result<std::shared_ptr<LoopbackCallback>, std::string> bind(boost::asio::any_io_executor executor);

  LoopbackCallback(const LoopbackCallback&) = delete;
  LoopbackCallback& operator=(const LoopbackCallback&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/callback"
  std::string redirect_address() const;

  // Serves connections until one asks for "/callback" (its page is written first) or the
  // deadline passes; then stops listening and closes every connection. Call once.
  // `read_limit` is how long one connection may take to send its request head.
  boost::asio::awaitable<CallbackOutcome> wait(std::shared_ptr<util::Clock> clock, util::Clock::time_point deadline,
                                               CallbackPages pages,
                                               util::Clock::duration read_limit = kConnectionReadLimit);

  struct Impl;

 private:
  LoopbackCallback(std::shared_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// "{supabase_url}/auth/v1/authorize?provider=..&redirect_to=..&code_challenge=..&code_challenge_method=s256",
// the values form-encoded. Fails (with the reason) when the address is not an absolute http
// or https URL with a host.
util::Result<std::string, std::string> authorize_address(std::string_view supabase_url, std::string_view provider,
                                                         std::string_view redirect_to,
                                                         std::string_view code_challenge);

// application/x-www-form-urlencoded, as a URL library writes query pairs: letters, digits and
// "*-._" stay, a blank becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);
// The reverse: "+" is a blank and "%XX" a byte (a "%" without two hex digits stays); the bytes
// are read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);

}  // namespace kelvra_core::auth
