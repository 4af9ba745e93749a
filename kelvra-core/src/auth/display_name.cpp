#include "kelvra/core/auth/display_name.hpp"

#include "kelvra/core/util/text.hpp"

namespace kelvra_core::auth {

std::optional<std::string> clamp_display_name(std::optional<std::string> name) {
  if (!name) return std::nullopt;
  // The page sends JSON strings, so the text is UTF-8; anything else is made so first.
  const std::string valid = util::utf8_lossy(*name);
  const std::string_view text = util::trim(valid);
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size() && chars < kDisplayNameMaxChars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  if (end == 0) return std::nullopt;
  return std::string(text.substr(0, end));
}

}  // namespace kelvra_core::auth
