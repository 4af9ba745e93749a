/*
 * Checks the JSON that printer_report_to_json builds from a list of printers, and the state text
 * printer_to_json writes for each PrinterState. Expected strings are compact with keys in
 * alphabetical order, and they show which unset members become null and which are left out.
 */
#include "kelvra/core/api/printer_report.hpp"

#include <gtest/gtest.h>

#include "kelvra/core/util/json_decode.hpp"

namespace kelvra_core::api {
namespace {

using printing::AlertSeverity;
using printing::Printer;
using printing::PrinterState;

// A fully set printer next to a bare one: unset make, model and driver_name become null, unset
// color and duplex become null while papers and max_copies are left out, a supply without a color
// drops that key, and an empty list still gives "printers":[].
TEST(PrinterReport, MembersAndTheirOptionalForms) {
  Printer full;
  full.name = "Office_Laser";
  full.make = "Acme";
  full.model = "L1";
  full.driver_name = "acme.ppd";
  full.is_default = true;
  full.capabilities = {true, false, {"A4", "Letter"}, 99};
  full.state = PrinterState::Printing;
  full.alerts = {{"toner_low", AlertSeverity::Warning}, {"paper_jam", AlertSeverity::Error}};
  full.supplies = std::vector<printing::Supply>{{"Black", "toner", "#000000", 40}, {"Drum", "other", std::nullopt, 0}};

  Printer bare;
  bare.name = "Label";
  bare.state = PrinterState::Offline;
  bare.supplies = std::vector<printing::Supply>{};

  EXPECT_EQ(util::json::to_compact_string(printer_report_to_json({full, bare})),
            R"({"printers":[)"
            R"({"alerts":[{"code":"toner_low","severity":"warning"},{"code":"paper_jam","severity":"error"}],)"
            R"("capabilities":{"color":true,"duplex":false,"max_copies":99,"papers":["A4","Letter"]},)"
            R"("driver_name":"acme.ppd","is_default":true,"make":"Acme","model":"L1","state":"printing",)"
            R"("supplies":[{"color":"#000000","kind":"toner","level":40,"name":"Black"},)"
            R"({"kind":"other","level":0,"name":"Drum"}],"system_name":"Office_Laser"},)"
            R"({"alerts":[],"capabilities":{"color":null,"duplex":null},"driver_name":null,"is_default":false,)"
            R"("make":null,"model":null,"state":"offline","supplies":[],"system_name":"Label"}]})");
  EXPECT_EQ(util::json::to_compact_string(printer_report_to_json({})), R"({"printers":[]})");
}

// Each PrinterState maps to its lowercase name; a default-constructed Printer with only the state
// set is enough to read it.
TEST(PrinterReport, StateTexts) {
  const std::pair<PrinterState, const char*> states[] = {{PrinterState::Idle, "idle"},
                                                         {PrinterState::Printing, "printing"},
                                                         {PrinterState::Stopped, "stopped"},
                                                         {PrinterState::Offline, "offline"},
                                                         {PrinterState::Unknown, "unknown"}};
  for (const auto& [state, text] : states) {
    Printer p;
    p.state = state;
    EXPECT_EQ(printer_to_json(p)["state"], text);
  }
}

}  // namespace
}  // namespace kelvra_core::api
