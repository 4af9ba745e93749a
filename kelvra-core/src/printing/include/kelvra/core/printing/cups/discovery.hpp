#pragma once
// Building Printer records: over IPP (the normal road) or from lpstat and lpoptions when the
// IPP printer query fails.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::printing::cups {

inline constexpr std::string_view kLogTarget = "kelvra_core::printing::cups";

// CUPS-Get-Default, then CUPS-Get-Printers; one record per printer group.
PrintResult<std::vector<Printer>> ipp_query_printers(const ipp::IppEndpoint& endpoint = {});
PrintResult<std::vector<Printer>> ipp_query_printers(ipp::IppClient& client);

// One record from a printer-attributes group.
Printer printer_from_ipp(const ipp::AttributeGroup& group, const std::optional<std::string>& default_name);

// The fallback record of one queue, from `lpoptions -p name`.
Printer printer_from_lpoptions(std::string_view name, const std::optional<std::string>& default_name);

// The fallback road as a whole: lpstat -e, lpstat -d, and one lpoptions per queue.
PrintResult<std::vector<Printer>> lpstat_query_printers();

// Alerts from printer-state-reasons; never two with the same code.
std::vector<PrinterAlert> alerts_from_reasons(const std::vector<std::string_view>& reasons);

// Drops "error" alerts while the printer is idle or printing.
std::vector<PrinterAlert> drop_error_alerts_when_healthy(PrinterState state, std::vector<PrinterAlert> alerts);

// Supplies from the marker attributes; positions with a level outside 0..100 are skipped.
std::vector<Supply> supplies_from_markers(const std::vector<std::int32_t>& levels,
                                          const std::vector<std::string_view>& names,
                                          const std::vector<std::string_view>& colors,
                                          const std::vector<std::string_view>& types);

// The key=value pairs of lpoptions output (quotes and backslashes undone).
std::map<std::string, std::string> parse_lpoptions(std::string_view text);

// The default queue from `lpstat -d` output: after the first ":" up to the next one, trimmed.
std::optional<std::string> default_from_lpstat(std::string_view output);

}  // namespace kelvra_core::printing::cups
