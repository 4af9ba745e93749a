#pragma once
// The target of the state module's log lines, one for all its files.
#include <string_view>

namespace kelvra_agent::state {

inline constexpr std::string_view kTarget = "kelvra_agent::state";

}  // namespace kelvra_agent::state
