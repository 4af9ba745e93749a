/*
 * Tests the installed logger by capturing what it writes to standard output: the line shape and
 * the level cut-off, escaping of control characters in messages, and when colour escape codes
 * appear. Each test sets NO_COLOR before calling install(), so the logger is set up under the
 * environment the test chose. The pseudo-terminal helper points standard output at a terminal and
 * reads back what reached it. Capture, from log_capture.hpp, records events next to the written
 * text, so a test can check the message itself as well as the line.
 */
#include "kelvra/core/util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log_capture.hpp"

namespace kelvra_core::util::log {
namespace {

// Sets or clears NO_COLOR before install(), then writes one info, one debug and one warn line
// while standard output is captured; the debug line is there to show that it is dropped.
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

// Each line is a UTC time ending in Z, two spaces, the level, the target, a colon and the
// formatted message; no DEBUG line may appear between the two.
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
  // The argument carries a newline followed by a whole forged log line, then CR, tab, ESC, DEL and
  // the two-byte UTF-8 form of U+0085; each must come out escaped, so the warn stays on one line.
  const std::string code = "bad\n2026-01-01T00:00:00.000000Z  INFO kelvra_core::engine: claimed x\r\t\x1b[31m\x7f\xC2\x85!";
  warn("kelvra_core::engine", "job j no longer ours: {}", code);
  // Valid UTF-8 that contains no control characters must pass through unchanged.
  info("kelvra_core::engine", "Çağrı \xE2\x80\x94 plain");
  std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("NO_COLOR");
  const std::string escaped =
      "job j no longer ours: bad\\n2026-01-01T00:00:00.000000Z  INFO kelvra_core::engine: claimed "
      "x\\r\\t\\x1b[31m\\x7f\\u{85}!";
  // Exactly two newlines: the one ending each call, and none from the injected text.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_THAT(out, testing::HasSubstr("WARN kelvra_core::engine: " + escaped + "\n"));
  EXPECT_THAT(out, testing::HasSubstr("INFO kelvra_core::engine: Çağrı \xE2\x80\x94 plain\n"));
  ASSERT_EQ(capture.events().size(), 2u);
  // The captured event holds the escaped text too, not the raw argument.
  EXPECT_EQ(capture.events()[0].message, escaped);
}

// What the installed logger writes when standard output is a terminal (a pseudo-terminal here).
std::string logged_to_a_terminal(const char* no_color) {
  int terminal = -1;
  int program_side = -1;
  // terminal is the end the test reads; program_side becomes standard output, so the logger writes
  // to a terminal.
  if (::openpty(&terminal, &program_side, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return {};
  }
  // Flushed first, so output that was buffered earlier does not land in the pseudo-terminal.
  std::fflush(stdout);
  // Kept so that standard output can be restored after the write.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(program_side, STDOUT_FILENO);
  if (no_color) ::setenv("NO_COLOR", no_color, 1);
  else ::unsetenv("NO_COLOR");
  // install() runs while standard output is the terminal, so the logger's terminal check sees it.
  install();
  warn("kelvra_core::printing::cups", "fallback");
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(program_side);
  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buffer[4096];
  // The reading end was made non-blocking, so read returns -1 once the buffered output is drained,
  // and the loop ends instead of waiting.
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(terminal);
  ::unsetenv("NO_COLOR");
  return out;
}

// A file or a journal never gets escape codes; a terminal does unless NO_COLOR is set.
TEST(Logger, ColoursOnlyOnATerminalAndNeverWithNoColor) {
  // Colour codes are recognised by their prefix: ESC followed by an open bracket.
  const std::string colour = "\x1b[";
  // An empty NO_COLOR acts like an unset one, so only a non-empty value turns colour off on a
  // terminal.
  struct Case {
    bool terminal;
    const char* no_color;
    bool colours;
  } cases[] = {
      {true, nullptr, true}, {true, "", true}, {true, "yes", false},
      {false, nullptr, false}, {false, "", false}, {false, "yes", false},
  };
  for (const auto& c : cases) {
    // The file cases reuse the captured-stdout helper, whose output is not a terminal.
    const std::string out = c.terminal ? logged_to_a_terminal(c.no_color) : logged_with_no_color(c.no_color);
    const std::string which = std::string(c.terminal ? "terminal" : "file") + ", NO_COLOR " +
                              (c.no_color ? "\"" + std::string(c.no_color) + "\"" : "unset");
    EXPECT_THAT(out, testing::HasSubstr("WARN")) << which;
    EXPECT_EQ(out.find(colour) != std::string::npos, c.colours) << which << ": " << out;
  }
  ::unsetenv("NO_COLOR");
}

TEST(Logger, CaptureSeesEveryLevelWithItsTarget) {
  Capture capture;
  warn("kelvra_core::printing::cups", "lpstat fallback: {}", "refused");
  debug("kelvra_core::engine", "detail");
  // The formatted message contains "refused", so it is matched after the argument has been
  // substituted.
  EXPECT_EQ(capture.count(Level::Warn, "kelvra_core::printing::cups", "refused"), 1u);
  EXPECT_EQ(capture.count(Level::Debug, "kelvra_core::engine"), 1u);
  EXPECT_EQ(capture.count(Level::Warn, "kelvra_core::engine"), 0u);
}

}  // namespace
}  // namespace kelvra_core::util::log
