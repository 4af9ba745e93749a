#pragma once
// Where the local spooler's IPP endpoint is: 127.0.0.1:631 in the agent, reached through the
// spooler's local socket when that answers; tests point it at a server of their own.
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvra_core::printing::ipp {

struct IppEndpoint {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 631;
  // Tried first when not empty (cheaper for the kernel than loopback TCP); TCP when it fails.
  std::string local_socket;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds receive_timeout{10000};
};

// The local socket the spooler listens on in a standard installation.
inline constexpr const char* kSpoolerLocalSocket = "/run/cups/cups.sock";

}  // namespace kelvra_core::printing::ipp
