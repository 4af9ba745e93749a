#include "kelvra/core/engine/printer_report.hpp"

#include "kelvra/core/api/printer_report.hpp"
#include "kelvra/core/engine/engine.hpp"

namespace kelvra_core::engine {

bool printer_report_due(const std::optional<AcceptedPrinterReport>& last, const nlohmann::json& report, bool force,
                        util::Clock::time_point now, util::Clock::duration resend_after) {
  if (force || !last) return true;
  if (last->printers != report) return true;
  return now - last->sent_at > resend_after;  // exactly the resend period is not enough
}

boost::asio::awaitable<bool> sync_printers(Engine& engine, bool force) {
  std::vector<printing::Printer> printers = co_await list_local_printers(engine);
  engine.status.send_modify([&](EngineStatus& status) { status.printers = printers; });

  nlohmann::json report = api::printer_report_to_json(printers)["printers"];
  bool due = false;
  {
    std::lock_guard lock(engine.printer_report_mutex);
    due = printer_report_due(engine.printer_report, report, force, engine.clock->now(),
                             engine.config.printers_resend_after);
  }
  if (!due) co_return false;

  auto sent = co_await engine.api->send_printers(std::move(printers));
  if (!sent.ok()) {
    // Nothing is stored, so the next check sends again.
    if (sent.error().is<api::ApiError::Revoked>()) engine.revoke_notify.notify_one();
    co_return false;
  }
  const auto now = engine.clock->now();
  std::lock_guard lock(engine.printer_report_mutex);
  engine.printer_report = AcceptedPrinterReport{std::move(report), now};
  co_return true;
}

}  // namespace kelvra_core::engine
