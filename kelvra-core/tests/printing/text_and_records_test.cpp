#include <gtest/gtest.h>

#include "kelvra/core/printing/records.hpp"
#include "kelvra/core/printing/text.hpp"

namespace kelvra_core::printing {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xC3", "\xEF\xBF\xBD"},                        // cut off at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // one maximal subpart, one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},       // printer emoji
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Trim, RemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(PrinterStateJson, NamesEachState) {
  EXPECT_EQ(printer_state_to_json(PrinterState::Idle), "idle");
  EXPECT_EQ(printer_state_to_json(PrinterState::Printing), "printing");
  EXPECT_EQ(printer_state_to_json(PrinterState::Stopped), "stopped");
  EXPECT_EQ(printer_state_to_json(PrinterState::Offline), "offline");
  EXPECT_EQ(printer_state_to_json(PrinterState::Unknown), "unknown");
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(static_cast<int>(static_cast<PrinterState>(i)), i);
  EXPECT_EQ(alert_severity_to_json(AlertSeverity::Error), "error");
  EXPECT_EQ(alert_severity_to_json(AlertSeverity::Warning), "warning");
}

TEST(JobStateRecord, ComparesByKindAndPayload) {
  EXPECT_EQ(JobState(JobState::Printing{3, std::nullopt}), JobState(JobState::Printing{3, std::nullopt}));
  EXPECT_NE(JobState(JobState::Printing{3, std::nullopt}), JobState(JobState::Printing{}));
  EXPECT_NE(JobState(JobState::Aborted{"a"}), JobState(JobState::Aborted{""}));
  EXPECT_NE(JobState(JobState::Cancelled{}), JobState(JobState::Completed{}));
  EXPECT_EQ(describe(JobState::Printing{3, std::nullopt}), "Printing(3/-)");
  EXPECT_EQ(describe(JobState::Aborted{"x,y"}), "Aborted(x,y)");
}

}  // namespace
}  // namespace kelvra_core::printing
