#pragma once
// Small text helpers for bytes that come from outside (files, environment, tool output).
#include <string>
#include <string_view>

namespace kelvra_core::util {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, as a lossy UTF-8 decoder does.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing white space (ASCII and the Unicode white-space characters).
std::string_view trim(std::string_view text);

}  // namespace kelvra_core::util
