/*
 * Builds P-256 keys and X.509 v3 certificates in memory, and a server context that presents one of
 * them. `make` does all the building: it names the subject, picks the signer (the issuer, or the
 * certificate itself), adds the CA or server extensions and signs. `TestTlsContext` then loads one
 * certificate and its key into an OpenSSL server context.
 */
#pragma once
// Certificates made at run time for TLS tests: a test authority and server certificates
// signed by it (or self-signed), with a server context ready for TestHttpServer.
//
//   auto ca = TestCertificate::authority("Kelvra Test Root");
//   auto leaf = TestCertificate::issued_by(ca, "IP:127.0.0.1");
//   TestTlsContext tls(leaf);  TestHttpServer server(handler, tls.get());
//   ... client trusts ca.pem() ...
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelvra_test {

struct TestCertificate {
  // The shared_ptr holders free with EVP_PKEY_free and X509_free, so copies of a TestCertificate
  // share the same key and certificate.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  // A self-signed CA that can sign the certificates made by `issued_by`.
  static TestCertificate authority(const std::string& name) { return make(name, "", nullptr, true); }
  // `alt_names` as in OpenSSL's subjectAltName syntax, e.g. "IP:127.0.0.1" or "DNS:x.test".
  static TestCertificate issued_by(const TestCertificate& issuer, const std::string& alt_names) {
    return make("test server", alt_names, &issuer, false);
  }
  // A server certificate signed with its own key and not marked as a CA, so a client must trust
  // this exact certificate.
  static TestCertificate self_signed(const std::string& alt_names) {
    return make("self-signed test server", alt_names, nullptr, false);
  }

  // Only the certificate is written, never the key. The memory BIO is freed after its bytes are
  // copied into the string.
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }

 private:
  static void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The issuer and subject are linked in the context so that values such as "hash" and "keyid"
    // can be computed from the keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // A malformed value, for example a bad subjectAltName string, makes the conversion fail, and
    // an exception is thrown.
    if (!ext) throw std::runtime_error("certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static TestCertificate make(const std::string& common_name, const std::string& alt_names,
                              const TestCertificate* issuer, bool is_authority) {
    // A counter shared by all certificates made in the process, so each gets a distinct serial: 1,
    // 2, 3 and so on.
    static long serial = 1;
    TestCertificate out;
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    out.cert.reset(X509_new(), X509_free);
    X509* x = out.cert.get();
    // The value 2 stands for X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from one hour in the past until 30 days ahead (3600 × 24 × 30 = 2,592,000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
    X509_set_pubkey(x, out.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // A certificate with no issuer is its own signer, so its issuer name equals its subject.
    X509* signer = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    add_extension(x, signer, NID_subject_key_identifier, "hash");
    // The authority key identifier refers to the issuer's subject key identifier, so it is added
    // only to issued certificates.
    if (issuer) add_extension(x, signer, NID_authority_key_identifier, "keyid");
    if (is_authority) {
      add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(x, signer, NID_ext_key_usage, "serverAuth");
      if (!alt_names.empty()) add_extension(x, signer, NID_subject_alt_name, alt_names);
    }
    // Signed with the issuer's key when there is one, otherwise with the certificate's own key.
    X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
    return out;
  }
};

// A server context presenting `certificate`.
class TestTlsContext {
 public:
  // The context owns its copy of the certificate and key association and is freed in the
  // destructor.
  explicit TestTlsContext(const TestCertificate& certificate) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, certificate.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, certificate.key.get()) != 1) {
      throw std::runtime_error("server TLS context");
    }
  }
  ~TestTlsContext() { SSL_CTX_free(ctx_); }
  TestTlsContext(const TestTlsContext&) = delete;
  TestTlsContext& operator=(const TestTlsContext&) = delete;
  // A raw pointer, still owned by this object; pass it to a TestHttpServer that does not outlive
  // it.
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

}  // namespace kelvra_test
