// The QR code: version and size rules, the SVG text's exact form, and a real round trip
// through an SVG renderer and a QR reader.
#include "kelvra/core/auth/qr_code.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "temp_dir.hpp"

namespace kelvra_core::auth {
namespace {

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The next search starts one past the last match, so overlapping matches are counted too.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::size_t dark_modules(const QrGrid& grid) {
  // dark holds one flag per module of the grid.
  return static_cast<std::size_t>(std::count(grid.dark.begin(), grid.dark.end(), true));
}

// The expected size is 17 plus 4 modules per version, for example 21 for version 1. The width is
// checked only as given, in the width, height and viewBox attributes.
TEST(QrCode, SmallestVersionAtLevelMAndPictureSize) {
  struct Case {
    std::string text;
    int version;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"", 1, 232},
      {"abcdefghijklmnopqrst", 2, 231},  // 20 bytes: more than version 1 holds at M
      {"kelvra://pair?code=123456", 2, 231},
      {std::string(30, 'q'), 3, 222},
      {std::string(2331, 'a'), 40, 370},  // the most bytes version 40 holds at M
  };
  for (const auto& c : cases) {
    auto grid = encode_qr(c.text);
    ASSERT_TRUE(grid) << c.text.size();
    EXPECT_EQ(grid->version, c.version) << c.text.size();
    EXPECT_EQ(grid->size, 17u + 4u * static_cast<std::size_t>(c.version));
    const std::string svg = qr_svg(*grid);
    const std::string w = std::to_string(c.width);
    EXPECT_NE(svg.find("width=\"" + w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w + "\""),
              std::string::npos)
        << c.text.size();
  }
}

// 2332 bytes is one more than the version-40 case above.
TEST(QrCode, TooLongForVersion40IsRefused) { EXPECT_FALSE(encode_qr(std::string(2332, 'a'))); }

TEST(QrCode, NumericTextUsesTheDenserMode) {
  // 40 digits fit version 2 at M only in numeric mode (byte mode would need version 3).
  auto grid = encode_qr(std::string(40, '7'));
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->version, 2);
}

// For version 1 a module is 8 units and the quiet zone is 4 modules, so the first square sits at
// 32,32. Squares must stay below 32 + 21 × 8 = 200.
TEST(QrCode, SvgTextFollowsTheByteRules) {
  auto grid = encode_qr("");
  ASSERT_TRUE(grid);
  const std::string svg = qr_svg(*grid);
  const std::string head =
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="232" )"
      R"(height="232" viewBox="0 0 232 232" shape-rendering="crispEdges"><rect x="0" y="0" width="232" )"
      R"(height="232" fill="#fff"/><path fill="#000" d="M32 32h8v8H32V32)";
  EXPECT_EQ(svg.substr(0, head.size()), head);
  EXPECT_TRUE(svg.ends_with(R"("/></svg>)"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  // One square per dark module, none in the quiet zone.
  EXPECT_EQ(count(svg, "M"), dark_modules(*grid));
  const std::regex square(R"(M(\d+) (\d+)h8v8H\1V\2)");
  std::size_t squares = 0;
  for (std::sregex_iterator it(svg.begin(), svg.end(), square), end; it != end; ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    EXPECT_GE(x, 32);
    EXPECT_GE(y, 32);
    EXPECT_LT(x, 32 + 21 * 8);
    EXPECT_LT(y, 32 + 21 * 8);
    // Coordinates map back to modules: x = 32 gives column 32 / 8 - 4 = 0. The row is passed
    // first.
    EXPECT_TRUE(grid->at(static_cast<std::size_t>(y / 8 - 4), static_cast<std::size_t>(x / 8 - 4)));
    ++squares;
  }
  EXPECT_EQ(squares, dark_modules(*grid));
}

// Returns whatever the shell command writes to its output, or an empty string if it cannot be
// started.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(QrCode, RenderedSvgDecodesBackToTheText) {
  // Missing tools make the test fail rather than skip.
  if (!std::filesystem::exists("/usr/bin/rsvg-convert") || !std::filesystem::exists("/usr/bin/zbarimg")) {
    GTEST_FAIL() << "rsvg-convert and zbarimg are needed (librsvg2-bin, zbar-tools)";
  }
  kelvra_test::TempDir dir;
  const std::vector<std::string> texts = {
      "kelvra://pair?code=123456",
      "kelvra://pair?code=654321&Token=AbCdEf",  // letter case kept
      "Kelvra \xC3\xBC\xC3\xA7 pair",            // UTF-8 bytes as they are
      std::string(300, 'z') + "9",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto grid = encode_qr(texts[i]);
    ASSERT_TRUE(grid);
    const auto svg_path = dir.path() / ("qr" + std::to_string(i) + ".svg");
    const auto png_path = dir.path() / ("qr" + std::to_string(i) + ".png");
    std::ofstream(svg_path) << qr_svg(*grid);
    // Paths are wrapped in single quotes for the shell.
    ASSERT_EQ(std::system(("rsvg-convert -o '" + png_path.string() + "' '" + svg_path.string() + "' 2>/dev/null").c_str()), 0);
    std::string decoded = run("zbarimg --raw -q -Sbinary '" + png_path.string() + "'");
    // The decoded output is compared byte for byte with the text, so case and UTF-8 bytes must
    // come back unchanged.
    EXPECT_EQ(decoded, texts[i]);
  }
}

}  // namespace
}  // namespace kelvra_core::auth
