#pragma once
// The public root certification authorities the agent trusts, built into the program (PEM,
// Debian's ca-certificates bundle at build time). The only trust anchors of the HTTP client
// and of the realtime websocket; the system's trust store is never consulted.
#include <string_view>

namespace kelvra_core::api {

std::string_view root_certificates_pem();

}  // namespace kelvra_core::api
