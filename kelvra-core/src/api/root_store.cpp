/*
 * Builds OpenSSL certificate stores from the bundled root certificates plus optional extra PEM
 * roots. Callers passing the same extra text share one store while any of them still holds it. The
 * cache keeps weak pointers under a mutex, so a store freed after its last user is rebuilt on the
 * next call.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string>

#include "kelvra/core/api/root_certificates.hpp"

namespace kelvra_core::api {

namespace {

// A store of every certificate in `pem`; null when none could be read.
X509_STORE* make_store(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  if (store && bio) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
  }
  if (bio) BIO_free(bio);
  if (added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

std::shared_ptr<X509_STORE> shared_root_store(std::string_view extra_pem) {
  static std::mutex mutex;
  // Weak pointers mean the cache never keeps a store alive; a dead entry is overwritten by
  // insert_or_assign below.
  static std::map<std::string, std::weak_ptr<X509_STORE>, std::less<>> stores;  // by extra roots
  std::lock_guard lock(mutex);
  auto it = stores.find(extra_pem);
  if (it != stores.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  std::string pem(root_certificates_pem());
  if (!extra_pem.empty()) {
    // The newline keeps the bundle's last PEM block and the first extra block from running
    // together.
    pem += '\n';
    pem += extra_pem;
  }
  X509_STORE* raw = make_store(pem);
  if (raw == nullptr) return nullptr;
  std::shared_ptr<X509_STORE> store(raw, [](X509_STORE* s) { X509_STORE_free(s); });
  stores.insert_or_assign(std::string(extra_pem), store);
  return store;
}

}  // namespace kelvra_core::api
