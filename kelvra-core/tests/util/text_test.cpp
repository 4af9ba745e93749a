#include "kelvra/core/util/text.hpp"

#include <gtest/gtest.h>

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::util {
namespace {

TEST(Text, Utf8Validation) {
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

TEST(Text, LossyDecodingReplacesInvalidBytes) {
  EXPECT_EQ(utf8_lossy("ab\xFF" "c"), "ab\xEF\xBF\xBD" "c");
  EXPECT_EQ(utf8_lossy("Çağrı"), "Çağrı");
}

TEST(Text, TrimRemovesOuterWhiteSpaceOnly) {
  EXPECT_EQ(trim("  My Mac \n"), "My Mac");
  EXPECT_EQ(trim("\t\r\n "), "");
  EXPECT_EQ(trim("\xC2\xA0name\xE3\x80\x80"), "name");  // no-break space, ideographic space
  EXPECT_EQ(trim("a\xFF "), "a\xFF");
}

TEST(Log, ColoursAreOffOnlyWhenNoColorIsSetAndNotEmpty) {
  EXPECT_TRUE(log::colours_wanted(nullptr));
  EXPECT_TRUE(log::colours_wanted(""));
  EXPECT_FALSE(log::colours_wanted("1"));
}

}  // namespace
}  // namespace kelvra_core::util
