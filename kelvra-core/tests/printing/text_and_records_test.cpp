/*
 * Checks the JSON names written for each PrinterState and AlertSeverity value. Also checks that
 * JobState records are equal only when both the alternative and its payload match, and what
 * describe() prints for them.
 */
#include <gtest/gtest.h>

#include "kelvra/core/printing/records.hpp"

namespace kelvra_core::printing {
namespace {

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
  // A default-built Printing compares unequal to {3, nullopt}, so equality looks at the payload
  // and not only at the kind.
  EXPECT_NE(JobState(JobState::Printing{3, std::nullopt}), JobState(JobState::Printing{}));
  EXPECT_NE(JobState(JobState::Aborted{"a"}), JobState(JobState::Aborted{""}));
  EXPECT_NE(JobState(JobState::Cancelled{}), JobState(JobState::Completed{}));
  // An absent second value is shown as "-".
  EXPECT_EQ(describe(JobState::Printing{3, std::nullopt}), "Printing(3/-)");
  // The reason text is printed as it stands, and its comma is not escaped or quoted.
  EXPECT_EQ(describe(JobState::Aborted{"x,y"}), "Aborted(x,y)");
}

}  // namespace
}  // namespace kelvra_core::printing
