#pragma once
// Small text helpers of the printing subsystem: spooler tools and IPP replies are bytes that
// are read as UTF-8 without ever failing.
#include <string>
#include <string_view>

namespace kelvra_core::printing {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// Without white space (blank, tab, line feed, carriage return, form feed, vertical tab) at
// either end.
std::string_view trim(std::string_view text);

}  // namespace kelvra_core::printing
