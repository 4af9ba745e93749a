// Which spooler the agent talks to: the one its spooler tools (lp, lpstat, cancel) reach.
#include "kelvra/core/printing/ipp/ipp_endpoint.hpp"

#include <cstdlib>

namespace kelvra_core::printing::ipp {

IppEndpoint spooler_endpoint(const char* cups_server) {
  IppEndpoint endpoint;
  if (cups_server != nullptr && cups_server[0] == '/') {
    endpoint.local_socket = cups_server;
    endpoint.local_socket_only = true;
  } else {
    endpoint.local_socket = kSpoolerLocalSocket;
  }
  return endpoint;
}

IppEndpoint machine_spooler_endpoint() { return spooler_endpoint(std::getenv("CUPS_SERVER")); }

}  // namespace kelvra_core::printing::ipp
