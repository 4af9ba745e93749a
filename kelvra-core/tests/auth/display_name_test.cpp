#include "kelvra/core/auth/display_name.hpp"

#include <gtest/gtest.h>

namespace kelvra_core::auth {
namespace {

TEST(ClampDisplayName, TrimsCutsAt40CodePointsAndDropsEmpty) {
  struct Case {
    std::optional<std::string> in, out;
  };
  const std::string fifty(50, 'x');
  const std::string forty_u = [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "\xC3\xBC";  // ü, two bytes each
    return s;
  }();
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\xC2\xA0\xE2\x80\x83", std::nullopt},  // no-break space, em space
      {"  Office PC\t", "Office PC"},
      {"\xE3\x80\x80Laptop\xC2\xA0", "Laptop"},  // ideographic space
      {fifty, std::string(40, 'x')},
      {forty_u, forty_u.substr(0, 80)},
      // The cut keeps a blank that lands at its end.
      {std::string(39, 'a') + " b", std::string(39, 'a') + " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_display_name(c.in), c.out) << (c.in ? *c.in : "(absent)");
  }
}

}  // namespace
}  // namespace kelvra_core::auth
