#include "kelvra/core/util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "log_capture.hpp"

namespace kelvra_core::util::log {
namespace {

std::string logged_with_no_color(const char* no_color) {
  if (no_color) ::setenv("NO_COLOR", no_color, 1);
  else ::unsetenv("NO_COLOR");
  install();
  testing::internal::CaptureStdout();
  info("kelvra_core::engine", "claimed {}", "job-1");
  debug("kelvra_core::engine", "not written");
  warn("kelvra_core::printing::cups", "fallback");
  return testing::internal::GetCapturedStdout();
}

TEST(Logger, WritesTimeLevelTargetAndMessageFromInfoUp) {
  std::string out = logged_with_no_color("1");
  EXPECT_THAT(out, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  INFO kelvra_core::engine: claimed job-1\n"
                                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  WARN kelvra_core::printing::cups: fallback\n"));
}

TEST(Logger, ControlCharactersFromOutsideCannotForgeALine) {
  ::setenv("NO_COLOR", "1", 1);
  install();
  Capture capture;
  testing::internal::CaptureStdout();
  const std::string code = "bad\n2026-01-01T00:00:00.000000Z  INFO kelvra_core::engine: claimed x\r\t\x1b[31m\x7f\xC2\x85!";
  warn("kelvra_core::engine", "job j no longer ours: {}", code);
  info("kelvra_core::engine", "Çağrı \xE2\x80\x94 plain");
  std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("NO_COLOR");
  const std::string escaped =
      "job j no longer ours: bad\\n2026-01-01T00:00:00.000000Z  INFO kelvra_core::engine: claimed "
      "x\\r\\t\\x1b[31m\\x7f\\u{85}!";
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_THAT(out, testing::HasSubstr("WARN kelvra_core::engine: " + escaped + "\n"));
  EXPECT_THAT(out, testing::HasSubstr("INFO kelvra_core::engine: Çağrı \xE2\x80\x94 plain\n"));
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, escaped);
}

TEST(Logger, ColoursUnlessNoColorIsSetAndNotEmpty) {
  EXPECT_THAT(logged_with_no_color(nullptr), testing::HasSubstr("\x1b["));
  EXPECT_THAT(logged_with_no_color(""), testing::HasSubstr("\x1b["));
  EXPECT_THAT(logged_with_no_color("yes"), testing::Not(testing::HasSubstr("\x1b[")));
  ::unsetenv("NO_COLOR");
}

TEST(Logger, CaptureSeesEveryLevelWithItsTarget) {
  Capture capture;
  warn("kelvra_core::printing::cups", "lpstat fallback: {}", "refused");
  debug("kelvra_core::engine", "detail");
  EXPECT_EQ(capture.count(Level::Warn, "kelvra_core::printing::cups", "refused"), 1u);
  EXPECT_EQ(capture.count(Level::Debug, "kelvra_core::engine"), 1u);
  EXPECT_EQ(capture.count(Level::Warn, "kelvra_core::engine"), 0u);
}

}  // namespace
}  // namespace kelvra_core::util::log
