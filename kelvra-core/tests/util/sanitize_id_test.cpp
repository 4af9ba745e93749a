/*
 * Checks that sanitize_id keeps only ASCII letters, digits and dashes, in their order, dropping
 * separators, dots, white space and every byte of multibyte letters.
 */
#include "kelvra/core/util/sanitize_id.hpp"

#include <gtest/gtest.h>

namespace kelvra_core::util {
namespace {

TEST(SanitizeId, KeepsOnlyAsciiLettersDigitsAndDash) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-123-XYZ", "abc-123-XYZ"},
      {"../../etc/passwd", "etcpasswd"},
      {"a b\tc", "abc"},
      {"job_1.pdf", "job1pdf"},
      {"çağrı-ü", "ar-"},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_id(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelvra_core::util
