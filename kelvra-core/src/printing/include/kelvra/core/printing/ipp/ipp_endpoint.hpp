#pragma once
// Where the local spooler's IPP endpoint is. Always 127.0.0.1:631 in the agent; tests point
// it at a server of their own.
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvra_core::printing::ipp {

struct IppEndpoint {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 631;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds receive_timeout{10000};
};

}  // namespace kelvra_core::printing::ipp
