#include "kelvra/core/engine/printer_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "kelvra/core/engine/claiming.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/engine_loop.hpp"
#include "kelvra/core/engine/printer_report.hpp"

namespace kelvra_core::engine {

namespace {

// Lists for one request after another until none waits.
boost::asio::awaitable<void> run_printer_listings(std::shared_ptr<Engine> engine, PrinterSyncRequest request) {
  for (;;) {
    if (request.resume_first) {
      auto resume = [backend = engine->tools().backend] { return resume_paused_printers_blocking(*backend); };
      try {
        (void)co_await engine->tools().blocking->run(std::move(resume));
      } catch (...) {
        // Resuming is best effort; the listing follows in any case.
      }
    }
    // A listing the agent's other engines asked for at the same moment serves this one too.
    std::vector<printing::Printer> printers;
    auto listed = co_await engine->printer_watch().list(request.asked_at);
    if (listed.ok()) printers = std::move(listed).value();  // the backend logs its own failures
    std::optional<PrinterSyncRequest> next = engine->printer_watch().finished({std::move(printers), request});
    engine->signals().listing_notify.notify_one();
    if (!next) co_return;
    request = *next;
  }
}

}  // namespace

boost::asio::awaitable<void> ask_for_printer_sync(std::shared_ptr<Engine> engine, PrinterSyncRequest request) {
  if (request.asked_at == util::Clock::time_point{}) request.asked_at = engine->tools().clock->now();
  if (!engine->printer_watch().ask(request)) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, run_printer_listings(std::move(engine), request), boost::asio::detached);
}

boost::asio::awaitable<void> act_on_finished_listings(std::shared_ptr<Engine> engine) {
  while (auto listing = engine->printer_watch().take()) {
    const PrinterSyncRequest request = listing->request;
    const bool accepted = co_await report_printers(*engine, std::move(listing->printers), request.force);
    if (request.claim_always || (accepted && request.claim_if_accepted)) co_await claim_jobs(engine);
  }
}

}  // namespace kelvra_core::engine
