#pragma once
// The target of the desktop facilities' log lines, one for all their files.
#include <string_view>

namespace kelvra_agent::platform {

inline constexpr std::string_view kLogTarget = "kelvra_agent::platform";

}  // namespace kelvra_agent::platform
