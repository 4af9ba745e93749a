// The engine's shared operations: the active-job rows, the journal helpers, the printer list.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "log_capture.hpp"

namespace kelvra_core::engine::testing {
namespace {

// Flattens the status board's active-job rows into "id:phase" strings in board order, so one
// vector comparison checks both order and phase.
std::vector<std::string> rows(const EngineFixture& f) {
  std::vector<std::string> out;
  for (const auto& r : f.status().active_jobs) out.push_back(r.id + ":" + r.phase);
  return out;
}

TEST(UpdateActiveJob, ReplacesMovesAndRemovesRows) {
  EngineFixture f;
  f.make_engine();
  auto a = make_job("a");
  a.title = "Report";
  auto b = make_job("b");
  // Without a printer system name, b's row is expected to show an empty printer.
  b.printer_system_name.reset();

  f.engine->board().update_active_job(a, "transferring");
  f.engine->board().update_active_job(b, "transferring");
  // Updating an id that already has a row is expected to drop it from its place and append it
  // after the others.
  f.engine->board().update_active_job(a, "sending");  // a moves behind b
  EXPECT_EQ(rows(f), (std::vector<std::string>{"b:transferring", "a:sending"}));
  const auto status = f.status();
  // The row is compared whole: id, printer, phase and the title set above.
  EXPECT_EQ(status.active_jobs[1], (ActiveJob{"a", "Office", "sending", "Report"}));
  EXPECT_EQ(status.active_jobs[0].printer, "");

  // Subscribing before the removals means has_changed reports only versions published after this
  // point.
  auto rx = f.engine->board().subscribe_status();
  // An empty phase removes the job's row instead of updating it.
  f.engine->board().update_active_job(a, "");
  EXPECT_EQ(rows(f), (std::vector<std::string>{"b:transferring"}));
  // Removing an id that has no row still publishes a new status version.
  f.engine->board().update_active_job(a, "");  // nothing to remove: still a new version
  EXPECT_TRUE(rx.has_changed());
}

TEST(MarkStatusRevoked, ClearsTheConnectedFlag) {
  EngineFixture f;
  f.make_engine();
  f.engine->board().set_connected(true);
  // Revoking is expected to clear the connected flag even right after it was set.
  f.engine->board().mark_status_revoked();
  EXPECT_FALSE(f.status().connected);
}

TEST(JournalHelpers, RecordPhaseAndPhaseOf) {
  EngineFixture f;
  f.make_engine();
  auto job = make_job("j1");
  job.printer_system_name.reset();
  // An id that was never journaled reads back as nullopt, not as a default phase.
  EXPECT_EQ(f.rt.run(f.engine->journal().journal_phase_of("j1")), std::nullopt);
  EXPECT_FALSE(f.rt.run(f.engine->journal().record_phase(job, Phase::Submitted{"7"}, nlohmann::json::object())));
  EXPECT_EQ(f.rt.run(f.engine->journal().journal_phase_of("j1")), (Phase{Phase::Submitted{"7"}}));
  // Reads the journal file back to check the entry reached disk with the job's claim token and an
  // empty printer, since the system name was reset.
  const Journal on_disk = journal_load(f.journal_file());
  ASSERT_EQ(on_disk.entries().count("j1"), 1u);
  EXPECT_EQ(on_disk.entries().at("j1").claim_token, "tok-j1");
  EXPECT_EQ(on_disk.entries().at("j1").printer, "");
}

TEST(ListLocalPrinters, FailedListingGivesAnEmptyListAndLogsNothing) {
  EngineFixture f;
  f.make_engine();
  // The fixture's default backend lists one printer; after fail_listing, every listing errors
  // until set_printers is called again.
  EXPECT_EQ(f.rt.run(list_local_printers(f.engine->tools())).size(), 1u);
  f.backend->fail_listing("lpstat: not found");
  util::log::Capture logs;
  EXPECT_TRUE(f.rt.run(list_local_printers(f.engine->tools())).empty());
  // A failed listing is expected to yield an empty list quietly, with no warning or error logged
  // under the engine target.
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine"), 0u);
  EXPECT_EQ(logs.count(util::log::Level::Error, "kelvra_core::engine"), 0u);
}

TEST(ListLocalPrinters, AThrowingBackendCountsAsAFailedListing) {
  struct Throwing : FakePrintBackend {
    printing::PrintResult<std::vector<printing::Printer>> list_printers() override {
      throw std::runtime_error("boom");
    }
  };
  EngineFixture f;
  // The backend is swapped before make_engine so the engine is built with the throwing one. The
  // exception is expected to end up as the same empty list as a failed listing.
  f.backend = std::make_shared<Throwing>();
  f.make_engine();
  EXPECT_TRUE(f.rt.run(list_local_printers(f.engine->tools())).empty());
}

}  // namespace
}  // namespace kelvra_core::engine::testing
