/*
 * Checks the CUPS discovery helpers that turn spooler answers into Printer records: reasons to
 * alerts, the pruning of error alerts on healthy printers, supplies from marker attributes, and
 * the reading of lpoptions and lpstat text. printer_from_ipp is fed attribute groups built byte by
 * byte with IppReply and read back through ipp_parse_response, so each field rule is checked on
 * wire data. ipp_query_printers runs against a CraftedServer that answers its requests in turn
 * with canned HTTP replies, and the test also compares the exact request bodies it sent.
 */
#include <gtest/gtest.h>

#include "kelvra/core/printing/cups/discovery.hpp"
#include "support/crafted_server.hpp"
#include "support/ipp_builder.hpp"

namespace kelvra_core::printing::cups {
namespace {

using ipp::AttributeGroup;
using ipp::IppValue;
using kelvra_test::cups::CraftedServer;
using kelvra_test::cups::http_ok;
using kelvra_test::cups::IppReply;
using namespace std::string_literals;

// Short names keep each alert case below on one line.
constexpr auto E = AlertSeverity::Error;
constexpr auto W = AlertSeverity::Warning;

// The cases show the mapping: a "-report" suffix drops the reason, "-warning" gives a warning,
// "-error" or no suffix an error, but a low supply is capped at a warning; reasons naming the same
// alert keep only the first, so "paused-warning" then "paused" stays a warning; an "-error" reason
// outside the table, even a bare "-error", folds into one generic "error", while dotted names,
// "cups-" names and "none-error" give nothing.
TEST(AlertsFromReasons, Table) {
  struct Case {
    std::vector<std::string_view> reasons;
    std::vector<PrinterAlert> alerts;
  } cases[] = {
      {{"media-empty-error", "toner-low-report"}, {{"paper_out", E}}},
      {{"marker-supply-low-warning", "toner-low"}, {{"supply_low", W}, {"toner_low", W}}},
      {{"paused-warning", "paused"}, {{"paused", W}}},
      {{"paused"}, {{"paused", E}}},
      {{"offline-report"}, {}},
      {{"offline"}, {{"offline", E}}},
      {{"shutdown-error"}, {{"offline", E}}},
      {{"media-jam-error", "media-needed-warning", "media-empty"}, {{"paper_jam", E}, {"paper_out", W}}},
      {{"door-open-error", "cover-open", "interlock-open-warning"}, {{"door_open", E}}},
      {{"toner-low-error"}, {{"toner_low", W}}},  // a low supply is never worse than a warning
      {{"toner-empty-warning", "marker-supply-empty-error"}, {{"toner_empty", W}, {"supply_empty", E}}},
      {{"output-area-full-warning", "output-tray-missing-error"}, {{"output_full", W}}},
      {{"marker-supply-low-error"}, {{"supply_low", W}}},
      {{"none", "moving-to-paused", "connecting-to-device", "cups-remote-pending",
        "cups-waiting-for-job-completed"},
       {}},
      {{"fuser-over-temp-error"}, {{"error", E}}},
      {{"fuser-over-temp-warning", "fuser-over-temp", "fuser-over-temp-report"}, {}},
      {{"com.vendor.thing-error", "cups-insecure-filter-error", "cups-x.y-warning"}, {}},
      {{"a-error", "b-error"}, {{"error", E}}},
      {{"-error"}, {{"error", E}}},
      {{"none-error"}, {}},
      {{"cups-missing-filter-warning", "paused"}, {{"paused", E}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The reasons are joined into one line so a failing case names its input.
    for (auto r : c.reasons) joined += std::string(r) + " ";
    EXPECT_EQ(alerts_from_reasons(c.reasons), c.alerts) << joined;
  }
}

// Only Idle and Printing lose the generic "error" alert; named alerts such as "paused" and
// warnings stay, and every other state keeps the list whole.
TEST(DropErrorAlertsWhenHealthy, OnlyWhileIdleOrPrinting) {
  const std::vector<PrinterAlert> alerts{{"error", E}, {"paused", E}, {"toner_low", W}};
  const std::vector<PrinterAlert> without{{"paused", E}, {"toner_low", W}};
  EXPECT_EQ(drop_error_alerts_when_healthy(PrinterState::Idle, alerts), without);
  EXPECT_EQ(drop_error_alerts_when_healthy(PrinterState::Printing, alerts), without);
  EXPECT_EQ(drop_error_alerts_when_healthy(PrinterState::Stopped, alerts), alerts);
  EXPECT_EQ(drop_error_alerts_when_healthy(PrinterState::Offline, alerts), alerts);
  EXPECT_EQ(drop_error_alerts_when_healthy(PrinterState::Unknown, alerts), alerts);
}

// In the cases a level outside 0..100 drops its marker, as -1 and 101 do, and with no levels there
// is no supply; a missing name becomes "Sarf" with the marker's 1-based index, so the second
// marker of {-1, 50, 101} with one name is "Sarf 2". Colors "none" and "" give no color, other
// text is kept as given; "toner" and "waste-toner" read as toner, "ink-cartridge" and "inkToner"
// as ink, anything else, "TONER" too, as other.
TEST(SuppliesFromMarkers, Table) {
  struct Case {
    std::vector<std::int32_t> levels;
    std::vector<std::string_view> names, colors, types;
    std::vector<Supply> supplies;
  } cases[] = {
      {{-1, 50, 101}, {"Black", "Cyan", "M"}, {}, {}, {{"Cyan", "other", std::nullopt, 50}}},
      {{-1, 50, 101}, {"Black"}, {}, {}, {{"Sarf 2", "other", std::nullopt, 50}}},
      {{0, 100}, {"a", "b"}, {"#000000", "none"}, {"toner", "ink-cartridge"},
       {{"a", "toner", "#000000", 0}, {"b", "ink", std::nullopt, 100}}},
      {{10}, {}, {""}, {"inkToner"}, {{"Sarf 1", "ink", std::nullopt, 10}}},
      {{10}, {}, {"#"}, {"TONER"}, {{"Sarf 1", "other", "#", 10}}},  // case-sensitive
      {{10}, {}, {"#00FFFF#FF00FF"}, {"waste-toner"}, {{"Sarf 1", "toner", "#00FFFF#FF00FF", 10}}},
      {{-2, -3}, {}, {}, {}, {}},
      {{}, {"a"}, {"#fff"}, {"ink"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(supplies_from_markers(c.levels, c.names, c.colors, c.types), c.supplies);
}

// The cases show the reading: single and double quotes hold spaces, a backslash escapes the next
// character outside quotes and inside single quotes, a trailing backslash or an unclosed quote
// just ends the value, the last of duplicate keys wins, an empty key is skipped, a bare key gets
// an empty value, and only the first "=" splits key from value.
TEST(ParseLpoptions, Table) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Map options;
  } cases[] = {
      {"copies=1 device-uri=kelvrarec:/rig printer-state=3\n", {{"copies", "1"}, {"device-uri", "kelvrarec:/rig"}, {"printer-state", "3"}}},
      {"printer-make-and-model='HP LaserJet 4000' printer-state=5",
       {{"printer-make-and-model", "HP LaserJet 4000"}, {"printer-state", "5"}}},
      {"a=\"x 'y' z\" b='p \"q\"'", {{"a", "x 'y' z"}, {"b", "p \"q\""}}},
      {"a=one\\ two b=c\\'d", {{"a", "one two"}, {"b", "c'd"}}},
      {"a='in\\'side' b=x", {{"a", "in'side"}, {"b", "x"}}},
      {"a=x\\", {{"a", "x"}}},
      {"a=1 a=2", {{"a", "2"}}},
      {"=v a=1", {{"a", "1"}}},
      {"printer-location printer-info=x", {{"printer-location", ""}, {"printer-info", "x"}}},
      {"a=1   b=2", {{"a", "1"}, {"b", "2"}}},
      {"a= b=2", {{"a", ""}, {"b", "2"}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"a='open", {{"a", "open"}}},
      {"printer-state-reasons=media-empty-error,toner-low-report", {{"printer-state-reasons", "media-empty-error,toner-low-report"}}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lpoptions(c.text), c.options) << c.text;
}

// The name ends at the first ':' or newline, so "a:b" yields "a"; text without the prefix gives no
// default.
TEST(DefaultFromLpstat, Table) {
  EXPECT_EQ(default_from_lpstat("system default destination: office\n"), "office");
  EXPECT_EQ(default_from_lpstat("system default destination: a:b\n"), "a");
  EXPECT_EQ(default_from_lpstat("no system default destination\n"), std::nullopt);
  EXPECT_EQ(default_from_lpstat(""), std::nullopt);
}

// Parses the built reply back and expects exactly one printer group, failing the test otherwise.
AttributeGroup group_of(const IppReply& reply) {
  auto r = ipp::ipp_parse_response(reply.bytes());
  EXPECT_TRUE(r);
  EXPECT_EQ(r->printer_groups.size(), 1u);
  return r->printer_groups.at(0);
}

// 0x04 opens a printer group and 0x41 is the IPP textWithoutLanguage tag; printer-state 4 is
// processing. An empty attribute name adds another value to the attribute before it, so
// media-supported holds two papers.
TEST(PrinterFromIpp, AFullRecord) {
  IppReply reply(0);
  reply.group(0x04)
      .name("printer-name", "office")
      .value(0x41, "printer-make-and-model", "HP LaserJet 4000 Series")
      .enumeration("printer-state", 4)
      .text("printer-state-reasons", "media-empty-error")
      .text("", "fuser-over-temp-error")
      .boolean("printer-is-accepting-jobs", true)
      .boolean("color-supported", false)
      .text("sides-supported", "one-sided")
      .text("", "two-sided-long-edge")
      .integer("printer-type", 0x0008)
      .text("media-supported", "iso_a4_210x297mm")
      .text("", "na_letter_8.5x11in")
      .name("marker-names", "Black")
      .integer("marker-levels", 40)
      .name("marker-colors", "#000000")
      .text("marker-types", "toner")
      .end();
  Printer p = printer_from_ipp(group_of(reply), "office");
  EXPECT_EQ(p.name, "office");
  EXPECT_EQ(p.model, "HP LaserJet 4000 Series");
  // The make is the first word of the model.
  EXPECT_EQ(p.make, "HP");
  EXPECT_FALSE(p.driver_name);
  // The name passed matches printer-name, which marks the record as the default.
  EXPECT_TRUE(p.is_default);
  EXPECT_EQ(p.capabilities.color, false);  // the attribute wins over the type bit
  EXPECT_EQ(p.capabilities.duplex, true);
  EXPECT_EQ(p.capabilities.papers, (std::vector<std::string>{"iso_a4_210x297mm", "na_letter_8.5x11in"}));
  EXPECT_FALSE(p.capabilities.max_copies);
  EXPECT_EQ(p.state, PrinterState::Printing);
  EXPECT_EQ(p.alerts, (std::vector<PrinterAlert>{{"paper_out", E}}));  // "error" dropped while printing
  ASSERT_TRUE(p.supplies);
  EXPECT_EQ(*p.supplies, (std::vector<Supply>{{"Black", "toner", "#000000", 40}}));
}

// Each case adds attributes to a group named "q" and checks the record printer_from_ipp builds
// with "other" as the default name, so no record here is the default.
TEST(PrinterFromIpp, FieldRules) {
  struct Case {
    const char* what;
    std::function<void(IppReply&)> attrs;
    std::function<void(const Printer&)> check;
  } cases[] = {
      {"no attributes: unknowns", [](IppReply&) {},
       [](const Printer& p) {
         EXPECT_FALSE(p.capabilities.color);
         EXPECT_FALSE(p.capabilities.duplex);
         EXPECT_FALSE(p.model);
         EXPECT_FALSE(p.make);
         EXPECT_EQ(p.state, PrinterState::Unknown);
         EXPECT_FALSE(p.supplies);
         EXPECT_FALSE(p.is_default);
         EXPECT_TRUE(p.alerts.empty());
       }},
      {"type bits", [](IppReply& r) { r.integer("printer-type", 0x0008 | 0x0010); },
       [](const Printer& p) {
         // With nothing else said, printer-type bit 0x0008 gives color and 0x0010 duplex; 0x0004
         // sets neither.
         EXPECT_EQ(p.capabilities.color, true);
         EXPECT_EQ(p.capabilities.duplex, true);
       }},
      {"type without bits", [](IppReply& r) { r.integer("printer-type", 0x0004); },
       [](const Printer& p) {
         EXPECT_EQ(p.capabilities.color, false);
         EXPECT_EQ(p.capabilities.duplex, false);
       }},
      {"color-supported not a boolean falls to the type",
       [](IppReply& r) { r.text("color-supported", "true").integer("printer-type", 0x0008); },
       [](const Printer& p) { EXPECT_EQ(p.capabilities.color, true); }},
      {"one-sided only", [](IppReply& r) { r.text("sides-supported", "one-sided").integer("printer-type", 0x0010); },
       [](const Printer& p) { EXPECT_EQ(p.capabilities.duplex, false); }},
      {"Local Raw Printer", [](IppReply& r) { r.value(0x41, "printer-make-and-model", "Local Raw Printer"); },
       [](const Printer& p) {
         // "Local Raw Printer" counts as no model, so neither model nor make is set.
         EXPECT_FALSE(p.model);
         EXPECT_FALSE(p.make);
       }},
      {"empty model", [](IppReply& r) { r.value(0x41, "printer-make-and-model", ""); },
       [](const Printer& p) { EXPECT_FALSE(p.model); }},
      {"blank model", [](IppReply& r) { r.value(0x41, "printer-make-and-model", "   "); },
       [](const Printer& p) {
         // A blank model is kept as it stands, yet yields no make.
         EXPECT_EQ(p.model, "   ");
         EXPECT_FALSE(p.make);
       }},
      {"offline-report wins over the state number",
       [](IppReply& r) { r.enumeration("printer-state", 3).text("printer-state-reasons", "offline-report"); },
       [](const Printer& p) {
         // offline-report sets Offline over state 3 (idle), though it gives no alert itself.
         EXPECT_EQ(p.state, PrinterState::Offline);
         EXPECT_TRUE(p.alerts.empty());
       }},
      {"stopped keeps an error alert",
       [](IppReply& r) { r.enumeration("printer-state", 5).text("printer-state-reasons", "fuser-over-temp-error"); },
       [](const Printer& p) {
         EXPECT_EQ(p.state, PrinterState::Stopped);
         // Stopped (5) keeps the generic alert that Idle (3) drops in the next case.
         EXPECT_EQ(p.alerts, (std::vector<PrinterAlert>{{"error", E}}));
       }},
      {"idle drops it",
       [](IppReply& r) { r.enumeration("printer-state", 3).text("printer-state-reasons", "fuser-over-temp-error"); },
       [](const Printer& p) { EXPECT_TRUE(p.alerts.empty()); }},
      {"state 9 unknown", [](IppReply& r) { r.enumeration("printer-state", 9); },
       [](const Printer& p) { EXPECT_EQ(p.state, PrinterState::Unknown); }},
      {"not accepting jobs: paused alert after the others",
       [](IppReply& r) {
         // A queue not accepting jobs gets a "paused" error appended after the reason alerts,
         // unless a paused alert is already there.
         r.enumeration("printer-state", 3)
             .text("printer-state-reasons", "toner-low")
             .boolean("printer-is-accepting-jobs", false);
       },
       [](const Printer& p) { EXPECT_EQ(p.alerts, (std::vector<PrinterAlert>{{"toner_low", W}, {"paused", E}})); }},
      {"not accepting and already paused",
       [](IppReply& r) { r.text("printer-state-reasons", "paused-warning").boolean("printer-is-accepting-jobs", false); },
       [](const Printer& p) { EXPECT_EQ(p.alerts, (std::vector<PrinterAlert>{{"paused", W}})); }},
      {"60 media give 40",
       [](IppReply& r) {
         // The first value opens media-supported and the rest follow on it; only the first 40 are
         // kept.
         for (int i = 0; i < 60; ++i) r.text(i == 0 ? "media-supported" : "", "m" + std::to_string(i));
       },
       [](const Printer& p) {
         ASSERT_EQ(p.capabilities.papers.size(), 40u);
         EXPECT_EQ(p.capabilities.papers.front(), "m0");
         EXPECT_EQ(p.capabilities.papers.back(), "m39");
       }},
      {"levels all out of range: no supplies",
       [](IppReply& r) { r.integer("marker-levels", -1).integer("", 101).name("marker-names", "x"); },
       [](const Printer& p) { EXPECT_FALSE(p.supplies); }},
      {"levels without names", [](IppReply& r) { r.integer("marker-levels", 7); },
       [](const Printer& p) {
         ASSERT_TRUE(p.supplies);
         EXPECT_EQ(*p.supplies, (std::vector<Supply>{{"Sarf 1", "other", std::nullopt, 7}}));
       }},
      {"not the default", [](IppReply&) {}, [](const Printer& p) { EXPECT_FALSE(p.is_default); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IppReply reply(0);
    reply.group(0x04).name("printer-name", "q");
    c.attrs(reply);
    // end() closes the reply before it is parsed.
    c.check(printer_from_ipp(group_of(reply.end()), "other"));
  }
}

// An operation group with the charset, then one printer group naming the default.
IppReply default_reply(const std::string& name) {
  IppReply r(0);
  r.group(0x01).value(0x47, "attributes-charset", "utf-8").group(0x04).name("printer-name", name).end();
  return r;
}

// The server answers in order, so the first reply goes to the default request and the second to
// the printer list; records keep the order of the printer groups.
TEST(IppQueryPrinters, SendsBothRequestsAndBuildsRecordsInOrder) {
  IppReply printers(0);
  // The middle group has no printer-name, so only "b" and "a" become records.
  printers.group(0x04).name("printer-name", "b").group(0x04).integer("printer-state", 3)  // no name: skipped
      .group(0x04).name("printer-name", "a").end();
  CraftedServer server({http_ok(default_reply("a").bytes()), http_ok(printers.bytes())});
  ipp::IppEndpoint endpoint;
  endpoint.port = server.port();
  auto r = ipp_query_printers(endpoint);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "b");
  EXPECT_FALSE((*r)[0].is_default);
  EXPECT_EQ((*r)[1].name, "a");
  EXPECT_TRUE((*r)[1].is_default);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The IPP body starts after the blank line that ends the HTTP headers.
  const auto body = [](const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); };
  std::string get_default = ipp::ipp_request_header(0x4001, 1);
  // 0x44 is the keyword tag, then the 2-byte length 0x0014 = 20 of "requested-attributes", the
  // 2-byte length 0x000c = 12 of "printer-name", and 0x03 ends the attributes; the default request
  // asks for the name only.
  get_default += "\x44\x00\x14requested-attributes\x00\x0cprinter-name\x03"s;
  EXPECT_EQ(body(requests[0]), get_default);
  // "POST / HTTP/1.1\r\n" is 17 characters.
  EXPECT_EQ(requests[0].substr(0, 17), "POST / HTTP/1.1\r\n");
  std::string get_printers = ipp::ipp_request_header(0x4002, 1);
  ipp::ipp_put_attribute(get_printers, 0x44, "requested-attributes",
                         {"printer-name", "printer-make-and-model", "printer-info", "printer-state",
                          "printer-state-reasons", "printer-is-accepting-jobs", "color-supported", "sides-supported",
                          "printer-type", "media-supported", "marker-names", "marker-levels", "marker-colors",
                          "marker-types", "copies-supported"});
  // The printer request names fifteen attributes and closes with the same end tag.
  get_printers += "\x03";
  EXPECT_EQ(body(requests[1]), get_printers);
}

// Statuses up to 0x00ff count as success and 0x0406 (not found) as an answer too; any other fails
// with the status in lowercase hex without padding.
TEST(IppQueryPrinters, StatusDecides) {
  struct Case {
    std::uint16_t status;
    std::string error;
  } cases[] = {{0x0000, ""}, {0x0001, ""}, {0x00ff, ""}, {0x0406, ""}, {0x0100, "CUPS-Get-Printers status 0x100"},
               {0x0401, "CUPS-Get-Printers status 0x401"}, {0x0500, "CUPS-Get-Printers status 0x500"},
               {0x0407, "CUPS-Get-Printers status 0x407"}};
  for (const auto& c : cases) {
    // The default request failing (a bad reply) only means no default.
    CraftedServer server({"garbage", http_ok(IppReply(c.status).group(0x04).name("printer-name", "x").end().bytes())});
    ipp::IppEndpoint endpoint;
    endpoint.port = server.port();
    auto r = ipp_query_printers(endpoint);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.status;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_FALSE((*r)[0].is_default);
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// An answer of status 0x0406 with no printer group is no error but an empty list.
TEST(IppQueryPrinters, NoQueuesIsAnEmptyList) {
  CraftedServer server({http_ok(IppReply(0x0406).group(0x01).end().bytes())});
  ipp::IppEndpoint endpoint;
  endpoint.port = server.port();
  auto r = ipp_query_printers(endpoint);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kelvra_core::printing::cups
