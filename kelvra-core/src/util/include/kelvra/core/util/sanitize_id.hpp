#pragma once
#include <string>
#include <string_view>

namespace kelvra_core::util {

// Keeps only ASCII letters, digits and '-', so that an id from the service can name a
// file or folder without ever leaving the folder it is placed in.
std::string sanitize_id(std::string_view id);

}  // namespace kelvra_core::util
