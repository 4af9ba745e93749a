// Reconciliation of the service's in-flight list with the journal and the running tasks.
#include <gtest/gtest.h>

#include "kelvra/core/engine/reconcile.hpp"
#include "engine_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using Ops = std::vector<std::string>;

// Wraps a job list as a successful in-flight reply, so each `on_inflight` handler can return the
// service's list in one call.
FakeAgentApi::R<std::vector<api::InflightJob>> listed(std::vector<api::InflightJob> jobs) {
  return FakeAgentApi::R<std::vector<api::InflightJob>>(std::move(jobs));
}

// Calls made for the job, without the ones every reconciliation makes.
Ops job_ops(const EngineFixture& f) {
  // Keeps only the calls that concern jobs. Heartbeat, printer report, in-flight list and claim
  // come with every reconciliation, so dropping them lets each test compare just the per-job
  // calls.
  Ops out;
  for (const auto& c : f.api->calls()) {
    if (c.op != "heartbeat" && c.op != "printers" && c.op != "inflight" && c.op != "claim") out.push_back(c.op);
  }
  return out;
}

TEST(Reconcile, StepsInOrderEndingWithAClaim) {
  EngineFixture f;
  f.make_engine();
  f.rt.run(reconcile_with_server(f.engine));
  // The printer report is not among the calls here: the listing it needs is handed to the printer
  // watch instead.
  EXPECT_EQ(f.api->ops(), (Ops{"heartbeat", "inflight", "claim"}));
  // The printer listing ran beside it; the loop reports it, forced, once it is back.
  auto listing = f.engine->printer_watch().take();
  // The watch holds one listing taken during reconciliation; its request is marked forced and it
  // found one printer.
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->request.force);
  EXPECT_EQ(listing->printers.size(), 1u);
}

TEST(Reconcile, ListedJobsByJournalPhase) {
  // Each row gives the journal's phase for `j1` before the reconciliation and the status the
  // in-flight list shows. It then gives the job's calls in order, the arguments the first of them
  // must carry, and the phase left afterwards.
  struct Case {
    const char* name;
    std::optional<Phase> phase;  // the journal's entry, if any
    std::string service_status;
    Ops calls;                         // for the job, in order
    nlohmann::json sent;               // the first call's arguments it must contain
    std::optional<Phase> phase_after;  // nothing: no entry afterwards
  };
  // In short: an unknown job that is still transferring is released with its token. An unknown
  // printing job is reported uncertain with `agent_state_lost`. A `Submitting` entry becomes
  // reported-uncertain with `agent_interrupted`. A reported `Done` is sent again as it stands. An
  // unreported `Done` is sent twice and ends up marked reported.
  const std::vector<Case> cases = {
      {"unknown and transferring", std::nullopt, "transferring", {"release"},
       {{"job_id", "j1"}, {"claim_token", "tok-j1"}, {"reason", "agent_restarted"}}, std::nullopt},
      {"unknown and printing", std::nullopt, "printing", {"status"},
       {{"status", "uncertain"}, {"detail", {{"error_code", "agent_state_lost"}}}}, std::nullopt},
      {"submitting", Phase::Submitting{}, "sending", {"status"},
       {{"status", "uncertain"}, {"detail", {{"error_code", "agent_interrupted"}}}},
       Phase::Done{"uncertain", true}},
      {"done and reported", Phase::Done{"failed", true}, "failed", {"status"},
       {{"status", "failed"}, {"detail", {{"error_code", "file_corrupt"}}}}, Phase::Done{"failed", true}},
      // Unreported: the heartbeat's resend comes first, then the reconciliation's own.
      {"done, service says transferring", Phase::Done{"completed", false}, "transferring", {"status", "status"},
       {{"status", "completed"}}, Phase::Done{"completed", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    std::vector<Entry> journal;
    // Every entry carries the detail `file_corrupt`, which is why the "done and reported" row
    // expects that code in its resent report.
    if (c.phase) journal.push_back(journal_entry("j1", *c.phase, {{"error_code", "file_corrupt"}}));
    f.make_engine({}, journal);
    const std::string status = c.service_status;
    // The status is copied into the handler, so the handler holds its own string rather than a
    // reference into the row.
    f.api->on_inflight = [status](const nlohmann::json&) { return listed({inflight("j1", status)}); };
    f.rt.run(reconcile_with_server(f.engine));

    EXPECT_EQ(job_ops(f), c.calls);
    const auto all = f.api->calls();
    // Finds the first call of the job's first expected op. Only the keys listed in `sent` are
    // compared, so further arguments in that call are allowed.
    const auto first = std::find_if(all.begin(), all.end(), [&](const ApiCall& a) { return a.op == c.calls[0]; });
    ASSERT_NE(first, all.end());
    for (const auto& [key, value] : c.sent.items()) EXPECT_EQ(first->args[key], value) << key;

    auto entry = f.entry("j1");
    // A row whose `phase_after` is empty requires the entry to be gone. Otherwise the entry must
    // exist and carry that phase.
    ASSERT_EQ(entry.has_value(), c.phase_after.has_value());
    if (entry) {
      EXPECT_EQ(entry->phase, *c.phase_after);
    }
  }
}

// Every status call fails with a network error. The entry still becomes `Done`, but with
// `reported` false, and it keeps the empty printer name and the `agent_interrupted` detail.
TEST(Reconcile, SubmittingEntryBecomesUncertainWithTheEmptyPrinterName) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("j1", Phase::Submitting{})});
  f.api->on_status = [](const nlohmann::json&) { return FakeAgentApi::R<api::JobAck>(util::Err(FakeAgentApi::network())); };
  f.api->on_inflight = [](const nlohmann::json&) { return listed({inflight("j1", "sending")}); };
  f.rt.run(reconcile_with_server(f.engine));
  auto entry = f.entry("j1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->printer, "");
  EXPECT_EQ(entry->phase, (Phase{Phase::Done{"uncertain", false}}));  // the report was given up
  EXPECT_EQ(entry->detail, (nlohmann::json{{"error_code", "agent_interrupted"}}));
}

// Runs for a `Claimed` entry and for a `Submitted` one with spooler job `41`. Both must fetch the
// job again with its claim token and start a task for it. The submitted one goes back to querying
// the spooler and never downloads the document.
TEST(Reconcile, ClaimedOrSubmittedJobIsFetchedAgainAndRestarted) {
  for (bool submitted : {false, true}) {
    SCOPED_TRACE(submitted);
    EngineFixture f;
    f.make_engine({}, {journal_entry("j1", submitted ? Phase{Phase::Submitted{"41"}} : Phase{Phase::Claimed{}})});
    f.api->known_jobs["j1"] = make_job("j1");
    // The document download is delayed by an hour of virtual time, so the claimed job's task is
    // still running when the reconciliation returns.
    f.api->delays["download_file"] = 1h;
    f.backend->script_states("41", {printing::JobState(printing::JobState::Pending{}),
                                    printing::JobState(printing::JobState::Completed{})});
    f.api->on_inflight = [](const nlohmann::json&) { return listed({inflight("j1", "printing")}); };
    f.rt.run(reconcile_with_server(f.engine));
    // Exactly one re-fetch, whichever phase the entry had.
    ASSERT_EQ(f.api->count("download"), 1u);
    EXPECT_EQ(f.api->calls("download")[0].args["claim_token"], "tok-j1");
    EXPECT_TRUE(f.is_active("j1"));  // a job task runs it
    if (submitted) {
      EXPECT_GE(f.backend->query_calls(), 1);  // watching the spooler job again
      EXPECT_EQ(f.api->count("download_file"), 0u);
    }
  }
}

// The re-fetch fails with HTTP 500. No task starts, and the entry stays `Claimed` so a later
// reconciliation can try again.
TEST(Reconcile, FailedRefetchLeavesTheJobForTheNextReconciliation) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("j1", Phase::Claimed{})});
  f.api->on_download = [](const nlohmann::json&) { return FakeAgentApi::R<api::ClaimedJob>(util::Err(FakeAgentApi::http(500))); };
  f.api->on_inflight = [](const nlohmann::json&) { return listed({inflight("j1", "transferring")}); };
  f.rt.run(reconcile_with_server(f.engine));
  EXPECT_EQ(job_ops(f), Ops{"download"});
  EXPECT_FALSE(f.is_active("j1"));
  EXPECT_EQ(f.entry("j1")->phase, Phase{Phase::Claimed{}});
}

// Two jobs get no calls. `no-token` is listed without a claim token, and `running` already has a
// task on the board. Both entries stay `Submitting`, even though an idle `Submitting` entry would
// otherwise be settled as uncertain.
TEST(Reconcile, JobsLeftAlone) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("no-token", Phase::Submitting{}), journal_entry("running", Phase::Submitting{})});
  (void)f.engine->board().try_start("running");
  // The third argument to `inflight` is the claim token; `std::nullopt` lists the job without one.
  f.api->on_inflight = [](const nlohmann::json&) {
    return listed({inflight("no-token", "printing", std::nullopt), inflight("running", "printing")});
  };
  f.rt.run(reconcile_with_server(f.engine));
  EXPECT_EQ(job_ops(f), Ops{});
  EXPECT_EQ(f.entry("no-token")->phase, Phase{Phase::Submitting{}});
  EXPECT_EQ(f.entry("running")->phase, Phase{Phase::Submitting{}});
}

// The cancel flag in the list reaches the board for `j1`, even though its entry is already `Done`.
// `j2` has no claim token, so it is skipped.
TEST(Reconcile, CancelRequestedInTheListIsPassedOn) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("j1", Phase::Done{"completed", true})});
  f.api->on_inflight = [](const nlohmann::json&) {
    return listed({inflight("j1", "printing", std::string("tok"), true),
                   inflight("j2", "transferring", std::nullopt, true)});
  };
  f.rt.run(reconcile_with_server(f.engine));
  EXPECT_TRUE(f.is_cancel_requested("j1"));
  EXPECT_FALSE(f.is_cancel_requested("j2"));  // no claim token: left entirely alone
}

// Each status call fails, so settling `j1` takes about 30 s of retries.
TEST(Reconcile, EveryListedCancelIsPassedOnBeforeAnyJobIsSettled) {
  // The first job's report waits through a status outage (2 + 4 + 6 + 8 + 10 s); the second
  // job's cancel must not wait for it.
  EngineFixture f;
  f.make_engine({}, {journal_entry("j1", Phase::Done{"completed", true}), journal_entry("j2", Phase::Claimed{})});
  f.api->on_status = [](const nlohmann::json&) { return FakeAgentApi::R<api::JobAck>(util::Err(FakeAgentApi::network())); };
  f.api->on_inflight = [](const nlohmann::json&) {
    return listed({inflight("j1", "printing"), inflight("j2", "sending", std::string("tok"), true)});
  };
  bool done = false;
  // The reconciliation is spawned rather than run, so the test can look at the board while it is
  // still waiting. `done` marks its end.
  auto reconcile = [](std::shared_ptr<Engine> engine, bool& done) -> boost::asio::awaitable<void> {
    co_await reconcile_with_server(std::move(engine));
    done = true;
  };
  f.rt.spawn(reconcile(f.engine, done));
  // By the first status call, every cancel in the list must already be on the board.
  EXPECT_TRUE(f.rt.run_until([&] { return f.api->count("status") > 0; }, 1s));
  EXPECT_TRUE(f.is_cancel_requested("j2"));
  // The one-hour limit leaves room for the whole retry sequence.
  EXPECT_TRUE(f.rt.run_until([&] { return done; }, 1h));
}

// Entries missing from the list are removed when `Claimed` or `Submitted`. They are kept when
// `Done`, when a task holds them on the board, or when the list names them.
TEST(Reconcile, OrphanedEntriesAreRemovedUnlessDoneOrRunning) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("claimed", Phase::Claimed{}), journal_entry("submitted", Phase::Submitted{"5"}),
                     journal_entry("done", Phase::Done{"completed", true}),
                     journal_entry("running", Phase::Claimed{}), journal_entry("listed", Phase::Done{"failed", true})});
  (void)f.engine->board().try_start("running");
  f.api->on_inflight = [](const nlohmann::json&) { return listed({inflight("listed", "failed")}); };
  f.rt.run(reconcile_with_server(f.engine));
  EXPECT_FALSE(f.entry("claimed"));
  EXPECT_FALSE(f.entry("submitted"));
  EXPECT_TRUE(f.entry("done"));
  EXPECT_TRUE(f.entry("running"));
  EXPECT_TRUE(f.entry("listed"));
  // The file was rewritten without them.
  const Journal reloaded = journal_load(f.journal_file());
  // The journal file is read back from disk to check that the removal was also written there.
  EXPECT_EQ(reloaded.entries().count("claimed"), 0u);
  EXPECT_EQ(reloaded.entries().count("running"), 1u);
}

// Three ways the list can fail: an HTTP error, a 200 whose body does not decode, and a network
// error. In each case no entry is touched, no revocation is signalled, the claim still goes out,
// and a new reconciliation stays owed.
TEST(Reconcile, FailedInflightListDecidesNothingButStillClaims) {
  for (auto error : {FakeAgentApi::http(500), FakeAgentApi::http(200, "decode: invalid type: null, expected struct R"),
                     FakeAgentApi::network()}) {
    EngineFixture f;
    f.make_engine({}, {journal_entry("claimed", Phase::Claimed{})});
    f.api->on_inflight = [error](const nlohmann::json&) { return FakeAgentApi::R<std::vector<api::InflightJob>>(util::Err(error)); };
    f.rt.run(reconcile_with_server(f.engine));
    EXPECT_EQ(f.api->ops(), (Ops{"heartbeat", "inflight", "claim"}));
    EXPECT_TRUE(f.entry("claimed"));
    EXPECT_FALSE(f.engine->signals().revoke_notify.has_permit());
    EXPECT_TRUE(f.engine->signals().reconciliation_owed());  // another one at the next heartbeat tick
  }
}

// A reconciliation is owed before the run. Both a list that was read and a revoked answer clear
// it; only the other failures above leave it owed.
TEST(Reconcile, ARevokedOrReadListOwesNoOtherReconciliation) {
  for (bool revoked : {false, true}) {
    EngineFixture f;
    f.make_engine();
    f.engine->signals().owe_reconciliation();
    if (revoked) {
      f.api->on_inflight = [](const nlohmann::json&) {
        return FakeAgentApi::R<std::vector<api::InflightJob>>(util::Err(FakeAgentApi::revoked()));
      };
    }
    f.rt.run(reconcile_with_server(f.engine));
    EXPECT_FALSE(f.engine->signals().reconciliation_owed()) << revoked;
  }
}

// The task ends while the list request is in flight. The job must still be left alone, because the
// set of running jobs is taken before the list is asked for, not after the answer arrives.
TEST(Reconcile, AJobRunningWhenTheListWasAskedForIsLeftToItsTask) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("a", Phase::Done{"completed", true}, {{"os_job_id", "3"}})});
  (void)f.engine->board().try_start("a");
  f.api->on_inflight = [&f](const nlohmann::json&) {
    // The task reports and ends while the list is on its way; the list still shows the job.
    f.engine->board().end("a");
    return listed({inflight("a", "printing")});
  };
  f.rt.run(reconcile_with_server(f.engine));
  EXPECT_EQ(job_ops(f), Ops{});
}

// Walks the journal with a cursor that each call moves forward. It skips `a` (listed), `b`
// (`Done`) and `d` (running on the board), so only `c` and `e` come back, in journal order.
TEST(NextOrphanJournalId, SkipsListedDoneAndActiveEntries) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("a", Phase::Claimed{}), journal_entry("b", Phase::Done{"failed", false}),
                     journal_entry("c", Phase::Submitting{}), journal_entry("d", Phase::Submitted{"1"}),
                     journal_entry("e", Phase::Claimed{})});
  (void)f.engine->board().try_start("d");
  const std::unordered_set<std::string> listed_ids{"a"};
  std::vector<std::string> ids;
  // `try_hold` must get the journal lock here, because `next_orphan_journal_id` reads the journal
  // through the hold.
  auto held = f.engine->journal().try_hold();
  ASSERT_TRUE(held.owns());
  JournalCursor cursor = held.journal().entries().begin();
  while (auto id = next_orphan_journal_id(held.journal(), f.engine->board(), listed_ids, cursor)) ids.push_back(*id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "e"}));
}

}  // namespace
}  // namespace kelvra_core::engine::testing
