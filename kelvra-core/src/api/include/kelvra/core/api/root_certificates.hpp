#pragma once
// The public root certification authorities the agent trusts, built into the program (PEM,
// Debian's ca-certificates bundle at build time). The only trust anchors of the HTTP client
// and of the realtime websocket; the system's trust store is never consulted.
#include <openssl/x509_vfy.h>

#include <memory>
#include <string_view>

namespace kelvra_core::api {

std::string_view root_certificates_pem();

// The built-in roots followed by `extra_pem`, parsed into one certificate store that every HTTP
// client and websocket of the process shares while any holds it (a parsed copy of the list
// costs about half a megabyte, and each account has both). The store is never changed after
// it is built, so TLS contexts on any thread may use it. Null when no certificate could be read.
std::shared_ptr<X509_STORE> shared_root_store(std::string_view extra_pem = {});

}  // namespace kelvra_core::api
