#pragma once
// What revocation and unpair share when an account goes (private to them).
#include <string_view>

#include "kelvra/agent/state/shared.hpp"

namespace kelvra_agent::state {

// Whether any run of the computer is listed (call under `view`).
bool has_other_run(const ViewState& view, std::string_view computer_id);

// Removes the stored record and token unless another run of the computer is listed (a newer
// pairing whose record and token they are now). Store lock, then view.
void forget_unless_paired_again(Shared& shared, std::string_view computer_id);

}  // namespace kelvra_agent::state
