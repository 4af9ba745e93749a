#pragma once
// Where the local spooler's IPP endpoint is: the spooler's local socket when that answers, else
// 127.0.0.1:631, or the local socket that CUPS_SERVER names; tests point it at a server of their
// own.
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvra_core::printing::ipp {

struct IppEndpoint {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 631;
  // Tried first when not empty (cheaper for the kernel than loopback TCP); TCP when it fails.
  std::string local_socket;
  // The local socket alone: the spooler it names is down when it does not answer, and TCP would
  // reach another one.
  bool local_socket_only = false;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds receive_timeout{10000};
};

// The local socket the spooler listens on in a standard installation.
inline constexpr const char* kSpoolerLocalSocket = "/run/cups/cups.sock";

// The spooler the CUPS tools reach for `cups_server`, the value of CUPS_SERVER (null when it is
// not set): a local socket when it is an absolute path, and that socket only; otherwise the
// standard local socket, then TCP. A host name in CUPS_SERVER is not followed.
IppEndpoint spooler_endpoint(const char* cups_server);

// spooler_endpoint for this process's CUPS_SERVER.
IppEndpoint machine_spooler_endpoint();

}  // namespace kelvra_core::printing::ipp
