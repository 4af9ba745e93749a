/*
 * Placeholder CupsBackend: the constructors keep the settings and install a real-time sleep when
 * none is given, no IPP client is created, and each operation defined here returns a "not yet"
 * error without touching the spooler.
 */
#include "printing/cups/cups_backend.hpp"

#include <thread>

namespace kelvra_core::printing::cups {

CupsBackend::CupsBackend() : CupsBackend(CupsSettings{}) {}
CupsBackend::CupsBackend(CupsSettings settings) : settings_(std::move(settings)) {
  if (!settings_.sleep) settings_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

PrintResult<std::vector<Printer>> CupsBackend::list_printers() { return util::Err(PrintError("not yet")); }
PrintResult<std::string> CupsBackend::submit_job(const PrintRequest&) { return util::Err(PrintError("not yet")); }
PrintResult<JobState> CupsBackend::query_job_state(std::string_view, std::string_view) {
  return util::Err(PrintError("not yet"));
}
PrintResult<util::Unit> CupsBackend::cancel_job(std::string_view, std::string_view) {
  return util::Err(PrintError("not yet"));
}
PrintResult<util::Unit> CupsBackend::resume_paused_printers() { return util::Err(PrintError("not yet")); }

}  // namespace kelvra_core::printing::cups
