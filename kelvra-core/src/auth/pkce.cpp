/*
 * Makes PKCE code verifiers and their challenges. The verifier maps random bytes onto
 * kVerifierAlphabet, dropping biased bytes, until it reaches kVerifierLength characters. The
 * challenge is the SHA-256 digest of the verifier, written as unpadded base64url.
 */
#include "kelvra/core/auth/pkce.hpp"

#include <openssl/sha.h>

#include <array>

#include "kelvra/core/util/random.hpp"

namespace kelvra_core::auth {

namespace {

constexpr unsigned kAccepted = 3 * kVerifierAlphabet.size();  // 198: the largest multiple of 66 in a byte

// Writes four characters for each full 3-byte group and never adds '=' padding, so a 32-byte
// digest gives 10 groups plus 2 leftover bytes: 40 + 3 = 43 characters.
std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    if (rest == 2) out += digits[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string pkce_code_verifier() { return pkce_code_verifier(&util::random_bytes); }

// The pool is refilled whole on each round; bytes left over after the last needed character are
// discarded.
std::string pkce_code_verifier(const RandomBytes& random) {
  std::string out;
  out.reserve(kVerifierLength);
  std::array<std::uint8_t, kVerifierLength> pool{};
  while (out.size() < kVerifierLength) {
    random(pool);
    for (std::uint8_t b : pool) {
      // Rejection keeps b % size uniform: 197 maps to index 65, while 200 is skipped.
      if (b >= kAccepted) continue;
      out += kVerifierAlphabet[b % kVerifierAlphabet.size()];
      if (out.size() == kVerifierLength) break;
    }
  }
  return out;
}

std::string pkce_code_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

}  // namespace kelvra_core::auth
