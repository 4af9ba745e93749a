#pragma once
// Small text helpers for bytes that come from outside (files, environment, spooler tools and
// IPP replies): read as UTF-8 without ever failing.
#include <string>
#include <string_view>

namespace kelvra_core::util {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, every maximal ill-formed subsequence replaced by one U+FFFD (as the
// Unicode standard recommends: "E0 80 80" gives three, a cut-off "E2 82" one).
std::string utf8_lossy(std::string_view bytes);

// Without the Unicode White_Space characters (ASCII blanks and controls 09-0D included) at
// either end.
std::string_view trim(std::string_view text);

}  // namespace kelvra_core::util
