// PKCE: the verifier's alphabet, length and uniform drawing; the S256 challenge.
#include "kelvra/core/auth/pkce.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kelvra_core::auth {
namespace {

TEST(Pkce, VerifierHas64CharactersOfTheAlphabet) {
  const std::string a = pkce_code_verifier();
  const std::string b = pkce_code_verifier();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of(kVerifierAlphabet), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(Pkce, BytesAbove197AreDrawnAgainNotFolded) {
  // 198..255 would favour the first 58 characters if they were taken modulo 66.
  std::vector<std::uint8_t> script = {255, 198, 0, 65, 66, 197, 131, 132};
  std::size_t next = 0;
  RandomBytes source = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = next < script.size() ? script[next++] : 200;
    if (next >= script.size()) script.assign(64, 1), next = 0;  // then a run of 'B'
  };
  const std::string v = pkce_code_verifier(source);
  ASSERT_EQ(v.size(), 64u);
  EXPECT_EQ(v.substr(0, 6), "A~A~~A");
}

TEST(Pkce, EveryCharacterIsEquallyLikelyOverAllByteValues) {
  // Each draw of the source repeats one byte value; over the 256 values every character must
  // come out equally often (3 of the 198 accepted values map to each).
  unsigned value = 0;
  RandomBytes source = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(value);
    ++value;
  };
  std::map<char, int> counts;
  while (value < 198) {
    for (char c : pkce_code_verifier(source)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 66u);
  for (auto [c, n] : counts) EXPECT_EQ(n, 3 * 64) << c;
}

TEST(Pkce, ChallengeIsBase64UrlOfSha256WithoutPadding) {
  // The example of the PKCE standard.
  EXPECT_EQ(pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(pkce_code_challenge(pkce_code_verifier()).size(), 43u);
}

}  // namespace
}  // namespace kelvra_core::auth
