/*
 * Splits a ws or wss address into TLS flag, host, port, Host header value and request target, and
 * rejects anything the handshake could not carry. Every failure returns a fixed message through
 * bad, so the address itself, with its key, is never echoed.
 */
#include "kelvra/core/realtime/address.hpp"

#include <charconv>

namespace kelvra_core::realtime {

namespace {

util::Err<std::string> bad(std::string_view what) {
  return util::Err(std::string("invalid websocket address: ") + std::string(what));
}

bool has_unusable(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

util::Result<WebsocketTarget, std::string> parse_websocket_address(std::string_view address) {
  WebsocketTarget out;
  std::string_view rest;
  // The scheme match is case-sensitive. The default port is set here and is replaced only if the
  // authority names one.
  if (address.starts_with("ws://")) {
    rest = address.substr(5);
    out.port = "80";
  } else if (address.starts_with("wss://")) {
    rest = address.substr(6);
    out.tls = true;
    out.port = "443";
  } else {
    return bad("unsupported scheme");
  }

  // The authority ends at the first slash or question mark, and that character stays at the start
  // of the path.
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  const bool bracketed = authority.starts_with("[");
  if (bracketed) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("bad host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("bad host");
      port = after.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty() || has_unusable(host) || host.find_first_of("@[]/") != std::string_view::npos) {
    return bad("bad host");
  }
  out.host = std::string(host);
  out.host_header = bracketed ? "[" + out.host + "]" : out.host;
  if (has_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be decimal digits giving a value from 1 to 65535. to_string then
    // normalizes it, so port 0443 becomes 443 in both the port and the Host header.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return bad("bad port");
    }
    out.port = std::to_string(value);
    out.host_header += ":" + out.port;
  }

  if (path.empty()) {
    out.target = "/";
  } else if (path.front() == '?') {
    out.target = "/" + std::string(path);
  } else {
    out.target = std::string(path);
  }
  // Control characters or spaces would break the request line of the handshake.
  if (has_unusable(out.target)) return bad("bad path");
  return out;
}

}  // namespace kelvra_core::realtime
