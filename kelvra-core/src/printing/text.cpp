/*
 * Repairs byte strings into well-formed UTF-8 and trims ASCII whitespace from both ends of text
 * views.
 */
#include "kelvra/core/printing/text.hpp"

#include <cstdint>

namespace kelvra_core::printing {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrowed second-byte ranges reject overlong forms after 0xE0 and 0xF0, UTF-16
      // surrogates after 0xED, and code points above U+10FFFF after 0xF4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot start a sequence, so each such byte
      // alone becomes one kReplacement.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      const std::uint8_t c = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // the valid prefix is one maximal subpart
    }
    // On failure k counts only the lead and the valid continuation bytes, so the byte that broke
    // the run is read again as a fresh start: E2 82 41 gives one kReplacement, then A.
    i += k;
  }
  return out;
}

// Returns a view into the caller's buffer, so the result lives only as long as that buffer does;
// text made only of whitespace yields an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace kelvra_core::printing
