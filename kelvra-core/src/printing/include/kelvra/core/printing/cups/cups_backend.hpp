#pragma once
// The PrintBackend of the local CUPS spooler: its command-line tools plus IPP to
// 127.0.0.1:631 (its local socket first). Holds its fixed settings and the IPP connections it
// keeps open between calls; calls may run concurrently.
#include <chrono>
#include <functional>
#include <memory>

#include "kelvra/core/printing/cups/command.hpp"
#include "kelvra/core/printing/ipp/ipp.hpp"
#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::printing::cups {

struct CupsSettings {
  ipp::IppEndpoint ipp;
  // How the back end pauses (cancel_job waits for the job to leave the queue); tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The time limit of the hand-over's `lp`; tests shorten it.
  std::chrono::milliseconds handover_limit = kHandoverLimit;
};

class CupsBackend final : public PrintBackend {
 public:
  // The machine's spooler, through its local socket when that answers.
  CupsBackend();
  explicit CupsBackend(CupsSettings settings);

  PrintResult<std::vector<Printer>> list_printers() override;
  PrintResult<std::string> submit_job(const PrintRequest& request) override;
  PrintResult<JobState> query_job_state(std::string_view printer, std::string_view job_id) override;
  PrintResult<JobState> answered_job_state(std::string_view printer, std::string_view job_id) override;
  PrintResult<std::optional<HandedOverJob>> find_handed_over_job(const PrintRequest& request) override;
  PrintResult<util::Unit> cancel_job(std::string_view printer, std::string_view job_id) override;
  PrintResult<util::Unit> resume_paused_printers() override;

  const CupsSettings& settings() const { return settings_; }

 private:
  CupsSettings settings_;
  std::shared_ptr<ipp::IppClient> ipp_;
};

}  // namespace kelvra_core::printing::cups
