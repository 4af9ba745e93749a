#pragma once
// The body of the printer report: {"printers": [...]} with one object per printer, in the
// order of the list. Built as a JSON value, so every object writes its keys in ascending order.
#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "kelvra/core/printing/records.hpp"

namespace kelvra_core::api {

nlohmann::json printer_to_json(const printing::Printer& printer);
nlohmann::json printer_report_to_json(const std::vector<printing::Printer>& printers);

}  // namespace kelvra_core::api
