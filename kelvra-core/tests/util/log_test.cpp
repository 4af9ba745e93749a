#include "kelvra/core/util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
