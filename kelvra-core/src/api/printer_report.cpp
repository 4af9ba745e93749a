/*
 * Builds the JSON printer report, {"printers": [...]}, with one object per printer holding its
 * name, make, model, driver, default flag, capabilities, state, alerts and supplies. Enumerated
 * values such as state and alert severity are spelled by the printing module's own to-JSON
 * helpers.
 */
#include "kelvra/core/api/printer_report.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kelvra_core::api {

namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& value) {
  // An absent value is written as an explicit null, so the key is always present.
  return value ? json(*value) : json(nullptr);
}

json capabilities_to_json(const printing::PrinterCapabilities& caps) {
  json out = json::object();
  out["color"] = or_null(caps.color);
  out["duplex"] = or_null(caps.duplex);
  // Unlike color and duplex, which become null, papers and max_copies are left out entirely when
  // empty or absent.
  if (!caps.papers.empty()) out["papers"] = caps.papers;
  if (caps.max_copies) out["max_copies"] = *caps.max_copies;
  return out;
}

json supply_to_json(const printing::Supply& supply) {
  json out = json::object();
  out["name"] = supply.name;
  out["kind"] = supply.kind;
  if (supply.color) out["color"] = *supply.color;
  // The cast makes level a plain unsigned JSON number.
  out["level"] = static_cast<unsigned>(supply.level);
  return out;
}

}  // namespace

json printer_to_json(const printing::Printer& printer) {
  json alerts = json::array();
  for (const auto& alert : printer.alerts) {
    alerts.push_back({{"code", alert.code}, {"severity", std::string(printing::alert_severity_to_json(alert.severity))}});
  }
  // supplies stays null when the printer has no supply list, and becomes an array (possibly empty)
  // when it has one, so an absent list stays distinct from an empty one.
  json supplies = nullptr;
  if (printer.supplies) {
    supplies = json::array();
    for (const auto& supply : *printer.supplies) supplies.push_back(supply_to_json(supply));
  }
  json out = json::object();
  // The printer's name is written under the key system_name.
  out["system_name"] = printer.name;
  out["make"] = or_null(printer.make);
  out["model"] = or_null(printer.model);
  out["driver_name"] = or_null(printer.driver_name);
  out["is_default"] = printer.is_default;
  out["capabilities"] = capabilities_to_json(printer.capabilities);
  out["state"] = std::string(printing::printer_state_to_json(printer.state));
  out["alerts"] = std::move(alerts);
  out["supplies"] = std::move(supplies);
  return out;
}

json printer_report_to_json(const std::vector<printing::Printer>& printers) {
  json list = json::array();
  for (const auto& printer : printers) list.push_back(printer_to_json(printer));
  return json{{"printers", std::move(list)}};
}

}  // namespace kelvra_core::api
