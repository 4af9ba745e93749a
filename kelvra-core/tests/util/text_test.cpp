/*
 * Tests the UTF-8 helpers: strict validation, lossy decoding with U+FFFD substitution, trimming of
 * Unicode white space, and the pure colour decision the logger takes from NO_COLOR and the
 * terminal check.
 */
#include "kelvra/core/util/text.hpp"

#include <gtest/gtest.h>

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::util {
namespace {

TEST(Text, Utf8Validation) {
  // Rejected: a stray byte, a cut-off two-byte lead, an overlong three-byte form, an encoded
  // surrogate and a code point above U+10FFFF; an embedded NUL is still valid UTF-8.
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},       {"Çağrı", true},        {"\xF0\x9F\x96\xA8", true}, {"\xFF", false},
      {"\xC3", false},       {"\xE0\x80\x80", false}, {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, LossyDecodingReplacesEachMaximalIllFormedSubsequence) {
  // r is the UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // Bytes that could still begin a valid sequence count as one unit: E2 82 is a valid prefix cut
  // short, so it gives one r. C0 can never start a sequence, so C0 AF gives one r per byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Çağrı", "Çağrı"},
      {"a\xFFz", "a" + r + "z"},
      {"\xC3", r},                                // cut off at the end
      {"\xE2\x82", r},                            // one maximal subpart, one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                        // overlong: two
      {"\xE0\x80\x80", r + r + r},                // overlong three-byte start: three
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},  // printer emoji
      {"\xF0\x9F\x96", r},                        // cut-off emoji: one
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\x80\x80", r + r},                        // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, TrimRemovesOuterWhiteSpaceOnly) {
  EXPECT_EQ(trim("  My Mac \n"), "My Mac");
  EXPECT_EQ(trim("\t\r\n "), "");
  EXPECT_EQ(trim("\xC2\xA0name\xE3\x80\x80"), "name");  // no-break space, ideographic space
  // Trimming stops at the first byte that is not white space, even an invalid one, and keeps that
  // byte.
  EXPECT_EQ(trim("a\xFF "), "a\xFF");
  EXPECT_EQ(trim("\v\f\xC2\x85" "a b\xE2\x80\xA8\xE2\x80\x89"), "a b");  // NEL, line separator, thin space
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim(""), "");
}

TEST(Log, ColoursOnlyOnATerminalAndNeverWithNoColorSetAndNotEmpty) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colours;
  } cases[] = {
      {nullptr, true, true}, {"", true, true}, {"1", true, false},
      {nullptr, false, false}, {"", false, false}, {"1", false, false},
  };
  for (const auto& c : cases) {
    // colours_wanted takes the NO_COLOR value and the terminal flag as arguments, so this test
    // checks the rule without touching the environment.
    EXPECT_EQ(log::colours_wanted(c.no_color, c.terminal), c.colours)
        << (c.no_color ? c.no_color : "(unset)") << (c.terminal ? " terminal" : " file");
  }
}

}  // namespace
}  // namespace kelvra_core::util
