#pragma once
// The optional computer name typed with a pairing or a sign-in.
#include <optional>
#include <string>

namespace kelvra_core::auth {

inline constexpr std::size_t kDisplayNameMaxChars = 40;

// Absent stays absent; white space (Unicode) is removed from both ends; at most the first 40
// code points are kept (nothing is trimmed after the cut); an empty result is absent.
std::optional<std::string> clamp_display_name(std::optional<std::string> name);

}  // namespace kelvra_core::auth
