#pragma once
// One translated sentence for a failure answered to the window by pairing and sign-in.
#include <string>
#include <string_view>

#include "kelvra/core/api/api_error.hpp"

namespace kelvra_agent::state {

std::string api_error_user_text(const kelvra_core::api::ApiError& error);
// For any other error: only its own (outermost) message counts.
std::string user_error_text(std::string_view message);
// As api_error_user_text, with "update_required" and "retry_later" (seconds from the body's
// "message") first.
std::string pairing_error_user_text(const kelvra_core::api::ApiError& error);

}  // namespace kelvra_agent::state
