/*
 * Updates the board with the local printers each time, then sends them to the server only when the
 * report is due. A report is due when forced, first sent, changed, or past the resend period. The
 * report is stored as accepted only after a successful send.
 */
#include "kelvra/core/engine/printer_report.hpp"

#include "kelvra/core/api/printer_report.hpp"
#include "kelvra/core/engine/engine.hpp"

namespace kelvra_core::engine {

boost::asio::awaitable<bool> sync_printers(Engine& engine, bool force) {
  std::vector<printing::Printer> printers = co_await list_local_printers(engine.tools());
  co_return co_await report_printers(engine, std::move(printers), force);
}

boost::asio::awaitable<bool> report_printers(Engine& engine, std::vector<printing::Printer> printers, bool force) {
  engine.board().set_printers(printers);

  // Only the "printers" part of the JSON is compared and stored.
  nlohmann::json report = api::printer_report_to_json(printers)["printers"];
  if (!engine.printer_watch().report_due(report, force, engine.tools().clock->now()))
    co_return false;

  auto sent = co_await engine.tools().api->send_printers(std::move(printers));
  if (!sent.ok()) {
    // Nothing is stored, so the next check sends again.
    if (sent.error().is<api::ApiError::Revoked>()) engine.signals().revoke_notify.notify_one();
    co_return false;
  }
  engine.printer_watch().report_accepted(std::move(report), engine.tools().clock->now());
  co_return true;
}

}  // namespace kelvra_core::engine
