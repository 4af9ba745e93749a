#pragma once
// PKCE (S256) for the browser sign-in: the code verifier and its challenge.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kelvra_core::auth {

// The 66 characters a verifier is drawn from.
inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::size_t kVerifierLength = 64;

// A source of random bytes (the product's is the operating system's).
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

// 64 characters, each drawn uniformly from the alphabet: a random byte below 198 (3 x 66) is
// taken modulo 66, any other byte is thrown away and another drawn, so no character is more
// likely than another.
std::string pkce_code_verifier();
std::string pkce_code_verifier(const RandomBytes& random);

// Base64url without padding of the SHA-256 of the verifier's bytes (43 characters).
std::string pkce_code_challenge(std::string_view verifier);

}  // namespace kelvra_core::auth
