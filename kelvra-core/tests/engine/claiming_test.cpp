// Claiming up to the job limit, and the printer report rules.
#include <gtest/gtest.h>

#include "kelvra/core/api/request_path.hpp"
#include "kelvra/core/engine/claiming.hpp"
#include "kelvra/core/engine/printer_report.hpp"
#include "engine_fixture.hpp"
#include "log_capture.hpp"

namespace kelvra_core::engine::testing {
namespace {

void mark_running(EngineFixture& f, int n) {
  // The ids only take places on the board. Whether each start succeeds is ignored.
  for (int i = 0; i < n; ++i) (void)f.engine->board().try_start("running-" + std::to_string(i));
}

// With four jobs already running, claim_jobs returns without any claim call.
TEST(ClaimJobs, WithFourJobsRunningMakesNoCall) {
  EngineFixture f;
  f.make_engine();
  mark_running(f, 4);
  f.api->claimable.push_back(make_job("j1"));
  f.rt.run(claim_jobs(f.engine));
  EXPECT_EQ(f.api->count("claim"), 0u);
}

// Two running jobs leave room for two claims, j1 and j2, and three jobs stay queued. The hour-long
// download keeps the started tasks from finishing and freeing places.
TEST(ClaimJobs, ClaimsUntilFourJobTasksRun) {
  EngineFixture f;
  f.make_engine();
  f.api->delays["download_file"] = 1h;  // keeps the job tasks running
  mark_running(f, 2);
  for (int i = 1; i <= 5; ++i) f.api->claimable.push_back(make_job("j" + std::to_string(i)));
  f.rt.run(claim_jobs(f.engine));
  EXPECT_EQ(f.api->count("claim"), 2u);
  EXPECT_TRUE(f.is_active("j1"));
  EXPECT_TRUE(f.is_active("j2"));
  EXPECT_EQ(f.api->claimable.size(), 3u);
}

// Each case makes one claim call and stops. A network error, an unreadable 2xx or a 500 leaves a
// reconciliation owed. A 409 or "no job" does not. Revoked gives revoke_notify a permit instead.
// No case logs anything.
TEST(ClaimJobs, StopsAtNoJobOrAnError) {
  struct Case {
    const char* name;
    std::optional<api::ApiError> error;
    bool revokes;
    bool owes_reconciliation;  // the service may have handed out a job whose answer was lost
  };
  const std::vector<Case> cases = {
      {"no job", std::nullopt, false, false},
      {"network", FakeAgentApi::network(), false, true},
      {"unreadable 2xx", FakeAgentApi::http(200, "decode: EOF while parsing a value"), false, true},
      {"http 500", FakeAgentApi::http(500), false, true},
      {"http 409", FakeAgentApi::http(409, "conflict"), false, false},
      {"revoked", FakeAgentApi::revoked(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.make_engine();
    f.api->on_claim = [&c](const nlohmann::json&) {
      // Returning an error or an empty optional makes each call end the run at once.
      if (c.error) return FakeAgentApi::R<std::optional<api::ClaimedJob>>(util::Err(*c.error));
      return FakeAgentApi::R<std::optional<api::ClaimedJob>>(std::optional<api::ClaimedJob>{});
    };
    util::log::Capture logs;
    f.rt.run(claim_jobs(f.engine));
    EXPECT_EQ(f.api->count("claim"), 1u);
    EXPECT_EQ(f.engine->signals().revoke_notify.has_permit(), c.revokes);
    EXPECT_EQ(f.engine->signals().reconciliation_owed(), c.owes_reconciliation);
    EXPECT_TRUE(logs.events().empty());
  }
}

TEST(ClaimJobs, NetworkErrorEndsTheRunAndTheNextJobsEventClaimsAgain) {
  EngineFixture f;
  f.make_engine();
  f.api->delays["download_file"] = 1h;
  f.start();
  // Calls made while starting are dropped, so the counts below cover only the Jobs events.
  f.api->clear_calls();
  f.api->claimable.push_back(make_job("j1"));
  f.api->on_claim = [](const nlohmann::json&) {
    return FakeAgentApi::R<std::optional<api::ClaimedJob>>(util::Err(FakeAgentApi::network()));
  };
  f.send(EngineCommand::Realtime{realtime::RealtimeEvent::Jobs{}});
  EXPECT_EQ(f.api->count("claim"), 1u);
  // Clearing the handler returns claims to the fake's default, which hands out the queued jobs.
  f.api->on_claim = nullptr;
  f.send(EngineCommand::Realtime{realtime::RealtimeEvent::Jobs{}});
  // The second event starts a new run: j1 is claimed, then a claim finds no job, so the three
  // calls include the failed first one.
  EXPECT_EQ(f.api->count("claim"), 3u);  // j1, then no job
  EXPECT_TRUE(f.is_active("j1"));
}

// The bad job must get exactly one failed status report with job_invalid and the decoder's text.
// It is never released, so it cannot be handed out again.
TEST(ClaimJobs, AJobWhoseRecordDoesNotDecodeEndsFailedOnceInsteadOfGoingRound) {
  // The service hands the job out while nobody holds it, lists it while it is claimed and
  // forgets it once it has a final status.
  const std::string rest = R"("status":"transferring","page_count":1)";
  struct Case {
    const char* what;
    std::string job;  // the claim answer's "job" member
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"copies as text", R"({"id":"bad","claim_token":"tok-bad","copies":"2","options":{},)" + rest + "}",
       "invalid type: string \"2\", expected u32"},
      {"negative copies", R"({"id":"bad","claim_token":"tok-bad","copies":-3,"options":{},)" + rest + "}",
       "invalid value: integer `-3`, expected u32"},
      {"options as a list", R"({"id":"bad","claim_token":"tok-bad","copies":1,"options":[1],)" + rest + "}",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    f.make_engine();
    bool held = false;
    bool finished = false;
    const auto answer = nlohmann::json::parse(R"({"job":)" + c.job + "}");
    f.api->on_claim = [&](const nlohmann::json&) {
      if (held || finished) return FakeAgentApi::R<std::optional<api::ClaimedJob>>(std::optional<api::ClaimedJob>{});
      held = true;
      // The real claim decoder is used, so the engine sees exactly what the bad record decodes to.
      return api::decode_claim_answer(api::Answer{200, answer});
    };
    f.api->on_release = [&](const nlohmann::json&) {
      held = false;
      return api::ApiStatus(util::Unit{});
    };
    f.api->on_status = [&](const nlohmann::json& a) {
      finished = true;
      return FakeAgentApi::R<api::JobAck>(api::JobAck{a["status"].get<std::string>(), false});
    };
    f.api->on_inflight = [&](const nlohmann::json&) {
      std::vector<api::InflightJob> jobs;
      if (held && !finished) jobs.push_back(inflight("bad", "transferring"));
      return FakeAgentApi::R<std::vector<api::InflightJob>>(jobs);
    };
    util::log::Capture logs;
    f.start();
    // 90 s of virtual time leaves room for several rounds, yet only one status report may appear.
    f.rt.run_for(90s);

    EXPECT_EQ(f.api->count("release"), 0u);
    ASSERT_EQ(f.api->count("status"), 1u);
    const auto report = f.api->calls("status")[0].args;
    EXPECT_EQ(report["job_id"], "bad");
    EXPECT_EQ(report["claim_token"], "tok-bad");
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["detail"], (nlohmann::json{{"error_code", "job_invalid"}, {"error_message", c.problem}}));
    // The journal entry must end in Done with status "failed".
    EXPECT_EQ(f.entry("bad")->phase, (Phase{Phase::Done{"failed", true}}));
    EXPECT_FALSE(f.is_active("bad"));
    // Exactly one warning, carrying the decoder's text.
    EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine", "job bad cannot be read: " + c.problem), 1u);
  }
}

// A report is due when nothing has been accepted yet, when forced, or when it differs from the
// last accepted one. It is also due when strictly more than the interval has passed since that
// acceptance. Exactly 600 s is not due.
TEST(PrinterReportDue, Rules) {
  using TP = util::Clock::time_point;
  const TP t0{std::chrono::hours(5)};
  const nlohmann::json report = nlohmann::json::array({{{"system_name", "Office"}, {"state", "idle"}}});
  const nlohmann::json changed = nlohmann::json::array({{{"system_name", "Office"}, {"state", "printing"}}});
  const std::optional<AcceptedPrinterReport> last = AcceptedPrinterReport{report, t0};
  struct Case {
    const char* name;
    std::optional<AcceptedPrinterReport> last;
    nlohmann::json report;
    bool force;
    TP now;
    bool due;
  };
  const std::vector<Case> cases = {
      {"nothing accepted yet", std::nullopt, report, false, t0, true},
      {"unchanged", last, report, false, t0 + 15s, false},
      {"unchanged, forced", last, report, true, t0 + 15s, true},
      {"changed", last, changed, false, t0 + 15s, true},
      {"exactly 600 s later", last, report, false, t0 + 600s, false},
      {"more than 600 s later", last, report, false, t0 + 600s + 1ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printer_report_due(c.last, c.report, c.force, c.now, 600s), c.due);
  }
}

TEST(SyncPrinters, SendsOnChangeOnForceAndAfterTenMinutes) {
  EngineFixture f;
  f.make_engine();
  // sync_printers returns true only when a report was sent and accepted, as the next test's
  // rejected calls show.
  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, false)));  // first report of the run
  EXPECT_FALSE(f.rt.run(sync_printers(*f.engine, false)));  // right after: no call
  EXPECT_EQ(f.api->count("printers"), 1u);
  EXPECT_EQ(f.api->calls("printers")[0].args["printers"][0]["system_name"], "Office");
  EXPECT_EQ(f.status().printers.size(), 1u);

  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, true)));  // forced: the unchanged list
  EXPECT_EQ(f.api->count("printers"), 2u);

  // A changed state makes the list differ from the last accepted one, so it goes out without
  // forcing.
  f.backend->set_printers({make_printer("Office", printing::PrinterState::Printing)});
  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_EQ(f.api->calls("printers")[2].args["printers"][0]["state"], "printing");

  // The 600 s count from the last acceptance, the changed report. At exactly 600 s nothing is due,
  // and one more second makes it due.
  f.rt.run_for(600s);
  EXPECT_FALSE(f.rt.run(sync_printers(*f.engine, false)));
  f.rt.run_for(1s);
  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_EQ(f.api->count("printers"), 4u);
}

// A rejected report is not stored as accepted, so each check sends it again. Two 500s come first,
// then an acceptance, and the fourth check finds nothing due. A rejection neither logs nor wakes
// the revocation.
TEST(SyncPrinters, RejectedReportIsSentAgainAtEveryCheckUntilAccepted) {
  EngineFixture f;
  f.make_engine();
  int answers = 0;
  f.api->on_printers = [&answers](const nlohmann::json&) {
    return ++answers < 3 ? api::ApiStatus(util::Err(FakeAgentApi::http(500))) : api::ApiStatus(util::Unit{});
  };
  util::log::Capture logs;
  EXPECT_FALSE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_FALSE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_FALSE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_EQ(f.api->count("printers"), 3u);
  EXPECT_TRUE(logs.events().empty());
  EXPECT_FALSE(f.engine->signals().revoke_notify.has_permit());
}

// A failed listing is reported as an empty list. That differs from the accepted list, so it is
// sent, and the full list afterwards differs again.
TEST(SyncPrinters, FailedListingReportsAnEmptyListThenTheFullOneAgain) {
  EngineFixture f;
  f.make_engine();
  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, false)));
  f.backend->fail_listing("lpstat failed");
  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_EQ(f.api->calls("printers")[1].args, (nlohmann::json{{"printers", nlohmann::json::array()}}));
  EXPECT_TRUE(f.status().printers.empty());
  f.backend->set_printers({make_printer("Office")});
  EXPECT_TRUE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_EQ(f.status().printers.size(), 1u);
}

// A revoked answer gives revoke_notify a permit and leaves no accepted report behind.
TEST(SyncPrinters, RevokedWakesTheRevocationAndStoresNothing) {
  EngineFixture f;
  f.make_engine();
  f.api->on_printers = [](const nlohmann::json&) { return api::ApiStatus(util::Err(FakeAgentApi::revoked())); };
  EXPECT_FALSE(f.rt.run(sync_printers(*f.engine, false)));
  EXPECT_TRUE(f.engine->signals().revoke_notify.has_permit());
  EXPECT_FALSE(f.engine->printer_watch().last_report().has_value());
}

}  // namespace
}  // namespace kelvra_core::engine::testing
