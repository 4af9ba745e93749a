// The engine loop in virtual time: start-up, the three timers and their late ticks, every
// command, and the stop paths with what they send.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <stdexcept>

#include "kelvra/core/engine/engine_loop.hpp"
#include "kelvra/core/engine/loop_timer.hpp"
#include "kelvra/core/engine/stale_files.hpp"
#include "engine_fixture.hpp"
#include "log_capture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using realtime::RealtimeEvent;
using Ops = std::vector<std::string>;
using Times = std::vector<long>;

EngineConfig with_heartbeat(util::Clock::duration d) {
  EngineConfig c;
  c.heartbeat_interval = d;
  return c;
}

// What a reconciliation sends when the service lists nothing and has nothing to claim: its
// forced printer report follows once the listing, which runs beside it, is back.
const Ops kReconcile = {"heartbeat", "inflight", "claim", "printers"};

TEST(StaleFiles, RemovesRegularFilesAndLinksToThemButKeepsFolders) {
  kelvra_test::TempDir dir;
  std::ofstream(dir / "job-a.pdf") << "x";
  std::ofstream(dir / "job-b.pdf") << "y";
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / "inner.pdf") << "z";
  kelvra_test::TempDir elsewhere;
  std::ofstream(elsewhere / "target") << "t";
  std::filesystem::create_symlink(elsewhere / "target", dir / "link");
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "dirlink");

  util::log::Capture logs;
  EXPECT_EQ(remove_stale_temp_files(dir.path()), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir / "job-a.pdf"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "target"));  // only the link goes
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "inner.pdf"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dirlink"));
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine", "removed 3 stale temporary print files"), 1u);
}

TEST(StaleFiles, EmptyOrMissingFolderLogsNothing) {
  kelvra_test::TempDir dir;
  util::log::Capture logs;
  EXPECT_EQ(remove_stale_temp_files(dir.path()), 0u);
  EXPECT_EQ(remove_stale_temp_files(dir / "missing"), 0u);
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine"), 0u);
}

TEST(LoopTimer, LateTickRules) {
  using TP = util::Clock::time_point;
  const TP t0{};
  LoopTimer<TP> catch_up(t0 + 20s, 20s, LateTicks::CatchUp);
  LoopTimer<TP> skip(t0 + 15s, 15s, LateTicks::Skip);
  const TP late = t0 + 70s;
  int catch_up_ticks = 0;
  while (catch_up.due(late)) {
    catch_up.take(late);
    ++catch_up_ticks;
  }
  int skip_ticks = 0;
  while (skip.due(late)) {
    skip.take(late);
    ++skip_ticks;
  }
  EXPECT_EQ(catch_up_ticks, 3);                // 20, 40, 60
  EXPECT_EQ(catch_up.deadline(), t0 + 80s);    // back on the schedule of its start
  EXPECT_EQ(skip_ticks, 1);
  EXPECT_EQ(skip.deadline(), late + 15s);      // a full period after the tick
}

TEST(EngineLoop, StartsWithCleanUpAndReconciliationThenWaitsAPeriod) {
  EngineFixture f;
  f.make_engine(with_heartbeat(60s));
  std::ofstream(f.temp_dir() / "job-old.pdf") << "%PDF-";
  util::log::Capture logs;
  f.start();
  EXPECT_FALSE(std::filesystem::exists(f.temp_dir() / "job-old.pdf"));
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine", "removed 1 stale temporary print files"), 1u);
  EXPECT_EQ(f.api->ops(), kReconcile);
  f.rt.run_for(14s);
  EXPECT_EQ(f.api->ops(), kReconcile);  // the first ticks were taken before the loop
  EXPECT_FALSE(f.stopped);
}

TEST(EngineLoop, DisconnectedEngineAlsoHeartbeatsEveryPollInterval) {
  EngineFixture f;
  f.make_engine(with_heartbeat(60s));
  f.start();
  f.rt.run_for(61s);
  // Poll ticks at 15, 30, 45, 60 and the heartbeat tick at 60 (plus reconciliation's at 0).
  EXPECT_EQ(f.call_times("heartbeat"), (Times{0, 15, 30, 45, 60, 60}));
  // The printers are read every 15 s; the unchanged list is reported only once.
  EXPECT_EQ(f.backend->list_calls(), 5);
  EXPECT_EQ(f.api->count("printers"), 1u);
}

TEST(EngineLoop, JoinedEngineHeartbeatsOnlyAtItsIntervalUntilDisconnected) {
  EngineFixture f;
  f.make_engine(with_heartbeat(20s));
  f.start();
  f.send(EngineCommand::Realtime{RealtimeEvent::Connected{}});
  EXPECT_TRUE(f.status().connected);
  EXPECT_EQ(f.api->count("inflight"), 2u);  // Connected reconciles

  f.rt.run_for(65s);
  EXPECT_EQ(f.call_times("heartbeat"), (Times{0, 0, 20, 40, 60}));

  // More than 15 s after the last poll tick: one heartbeat at once, then every 15 s besides
  // the regular ones.
  f.send(EngineCommand::Realtime{RealtimeEvent::Disconnected{}});
  EXPECT_FALSE(f.status().connected);
  f.rt.run_for(31s);
  EXPECT_EQ(f.call_times("heartbeat"), (Times{0, 0, 20, 40, 60, 65, 80, 80, 95}));

  f.send(EngineCommand::Realtime{RealtimeEvent::Connected{}});
  EXPECT_EQ(f.api->count("inflight"), 3u);
  f.rt.run_for(25s);
  EXPECT_EQ(f.call_times("heartbeat"), (Times{0, 0, 20, 40, 60, 65, 80, 80, 95, 96, 100, 120}));
}

TEST(EngineLoop, MissedHeartbeatAndPrinterTicksAreAllTakenButOnlyOnePollTick) {
  EngineFixture f;
  f.make_engine(with_heartbeat(20s));
  f.api->delays["offline"] = 70s;
  f.start();
  const int lists_before = f.backend->list_calls();
  f.send(EngineCommand::Power{PowerEvent::Sleep});  // an action that takes 70 s
  f.rt.run_for(70s);
  // Heartbeat ticks of 20, 40, 60 and one poll tick, all at 70.
  EXPECT_EQ(f.call_times("heartbeat"), (Times{0, 70, 70, 70, 70}));
  // Printer ticks of 15, 30, 45 and 60, all taken at 70: one listing at a time, and a tick
  // may use a listing that started at its own moment, so they share one to four listings.
  EXPECT_GE(f.backend->list_calls() - lists_before, 1);
  EXPECT_LE(f.backend->list_calls() - lists_before, 4);
  f.rt.run_for(16s);
  // Back on schedule: heartbeat at 80, the poll timer a full period after its tick.
  EXPECT_EQ(f.call_times("heartbeat"), (Times{0, 70, 70, 70, 70, 80, 85}));
}

TEST(EngineLoop, AFrozenSpoolerHoldsUpNoHeartbeatClaimOrCancel) {
  EngineFixture f;
  f.pool = std::make_shared<util::BlockingPool>(4);  // room beside two frozen listings
  f.make_engine(with_heartbeat(20s));
  f.start();
  f.api->clear_calls();
  f.backend->hold_listings();
  f.rt.set_held_blocking_jobs([&] { return f.backend->held_listings(); });
  f.backend->set_printers({make_printer("Office", printing::PrinterState::Printing)});

  // The printers tick at 15 s starts a listing that hangs; the loop goes on without it.
  f.rt.run_for(16s);
  EXPECT_EQ(f.backend->held_listings(), 1u);
  f.api->claimable.push_back(make_job("job-1"));
  f.send(EngineCommand::Realtime{RealtimeEvent::Jobs{}});
  EXPECT_EQ(f.api->count("claim"), 2u);  // job-1, then none left
  EXPECT_TRUE(f.is_active("job-1"));  // its own printer check waits for the spooler, not the loop
  f.send(EngineCommand::Realtime{RealtimeEvent::Cancel{"job-9"}});
  EXPECT_TRUE(f.is_cancel_requested("job-9"));

  // 70 s of a frozen spooler: heartbeats (and poll ticks) keep their cadence, printers ticks
  // start no second listing, and the status keeps the last known printers.
  f.rt.run_for(70s);
  EXPECT_EQ(f.call_times("heartbeat"), (Times{15, 20, 30, 40, 45, 60, 60, 75, 80}));
  EXPECT_EQ(f.backend->held_listings(), 2u);  // the tick's and the job's printer check
  EXPECT_EQ(f.api->count("printers"), 0u);
  ASSERT_EQ(f.status().printers.size(), 1u);
  EXPECT_EQ(f.status().printers[0].state, printing::PrinterState::Idle);

  // After the thaw the changed printers are reported (the ticks that came meanwhile list once
  // more) and the job prints.
  f.backend->script_states("1", {printing::JobState(printing::JobState::Completed{})});
  f.backend->release_listings();
  EXPECT_TRUE(f.rt.run_until([&] { return f.api->count("status") > 0 && f.api->count("printers") > 0; }, 60s));
  EXPECT_EQ(f.status().printers[0].state, printing::PrinterState::Printing);
  EXPECT_EQ(f.backend->submitted().size(), 1u);
}

TEST(EngineLoop, AServiceCancelReachesItsJobAtOnceWhateverTheLoopIsDoing) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool status_fails;
    std::optional<EngineCommand> action;  // sent after the start; none: the loop's own work
    util::Clock::duration cancel_after;   // from the start
    std::size_t claims_of_the_action;     // a reconciliation ends with a claim
  };
  const std::vector<Case> cases = {
      // The start's reconciliation resends an unreported final report through a status outage:
      // 30 s of retries.
      {"the start's reconciliation", {journal_entry("old", Phase::Done{"completed", false})}, true, std::nullopt, 5s, 1},
      // The loop starts at 30 s; the poll tick at 45 s resends it again, for another 30 s.
      {"a poll tick's heartbeat", {journal_entry("old", Phase::Done{"completed", false})}, true, std::nullopt, 50s, 0},
      // A going-to-sleep report that the service answers after 70 s.
      {"a slow offline report", {}, false, EngineCommand::Power{PowerEvent::Sleep}, 10s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    f.make_engine(with_heartbeat(60s), c.entries);
    if (c.status_fails) {
      f.api->on_status = [](const nlohmann::json&) { return FakeAgentApi::R<api::JobAck>(util::Err(FakeAgentApi::network())); };
    }
    f.api->delays["offline"] = 70s;
    f.start();
    if (c.action) f.send(*c.action);
    f.rt.run_for(c.cancel_after - (f.rt.clock()->now() - f.started_at));
    f.send(EngineCommand::Realtime{RealtimeEvent::Cancel{"job-9"}});
    EXPECT_TRUE(f.is_cancel_requested("job-9"));
    // The commands that come meanwhile wait for the action's end, in their order.
    f.send(EngineCommand::Realtime{RealtimeEvent::Jobs{}});
    f.send(EngineCommand::Stop{});
    EXPECT_FALSE(f.stopped);
    const std::size_t claims = f.api->count("claim");
    // Which ready source a turn takes is random: the loop may take more long ticks first.
    EXPECT_TRUE(f.run_until_stopped(1h));
    EXPECT_GE(f.api->count("claim"), claims + c.claims_of_the_action + 1);  // Jobs before Stop
  }
}

TEST(EngineLoop, CommandsKeptDuringAnActionHoldTheirSendersBackAtTheChannelsCapacity) {
  EngineFixture f;
  f.make_engine(with_heartbeat(60s));
  f.api->delays["offline"] = 70s;
  f.start();
  f.send(EngineCommand::Power{PowerEvent::Sleep});  // an action that takes 70 s
  // The loop keeps as many as the channel holds, and the channel as many again.
  std::size_t accepted = 0;
  while (f.commands.try_send(EngineCommand::Realtime{RealtimeEvent::Disconnected{}}) == util::TrySendResult::Ok) {
    ++accepted;
    f.rt.poll();
    ASSERT_LE(accepted, 2 * kCommandChannelCapacity);
  }
  EXPECT_EQ(accepted, 2 * kCommandChannelCapacity);
  // After the action every one is taken, in turn, and then the stop.
  f.rt.run_for(71s);
  f.send(EngineCommand::Stop{});
  EXPECT_TRUE(f.run_until_stopped(1min));
}

// The account's next run waits until this engine is gone, which its job tasks keep alive: a
// stopped engine's job task ends at its next wait, even one that follows a spooler job in a
// queue that stays stopped, and leaves the journal as it is for the next run to take over.
TEST(EngineLoop, AStoppedEngineIsGoneWithinMomentsThoughItsJobWaitsInAStoppedQueue) {
  const std::pair<const char*, EngineCommand> ends[] = {
      {"stop", EngineCommand::Stop{}},
      {"shutdown", EngineCommand::Shutdown{}},
      {"revoked", EngineCommand::Realtime{RealtimeEvent::Revoked{}}},
  };
  for (const auto& [what, command] : ends) {
    SCOPED_TRACE(what);
    EngineFixture f;
    f.make_engine({}, {journal_entry("job-1", Phase::Submitted{"7"})});
    f.api->known_jobs["job-1"] = make_job("job-1");
    f.api->on_inflight = [](const nlohmann::json&) {
      return FakeAgentApi::R<std::vector<api::InflightJob>>(std::vector<api::InflightJob>{inflight("job-1", "printing")});
    };
    f.backend->script_states("7", {printing::JobState(printing::JobState::Pending{})});
    f.start();
    ASSERT_TRUE(f.is_active("job-1"));  // reconciliation resumed its watch
    f.rt.run_for(30s);
    ASSERT_TRUE(f.is_active("job-1"));

    std::weak_ptr<Engine> engine = f.engine;
    f.send(command);
    ASSERT_TRUE(f.run_until_stopped(10s));
    f.engine.reset();
    const auto stopped_at = f.rt.clock()->now();
    ASSERT_TRUE(f.rt.run_until([&] { return engine.expired(); }, 10min));
    EXPECT_LE(f.rt.clock()->now() - stopped_at, 2s);
    EXPECT_EQ(f.api->count("status"), 0u);                  // nothing reported
    EXPECT_FALSE(std::filesystem::exists(f.journal_file()));  // nor journalled
  }
}

TEST(EngineLoop, PrinterTicksFollowOneScheduleForEveryEngine) {
  const util::Clock::time_point grid(std::chrono::hours(1000));  // a multiple of 15 s
  EXPECT_EQ(common_printers_tick(grid, 15s), grid + 15s);
  EXPECT_EQ(common_printers_tick(grid + 7s, 15s), grid + 30s);  // never less than a period
  EXPECT_EQ(common_printers_tick(grid + 1ms, 15s), grid + 30s);
  EXPECT_EQ(common_printers_tick(grid - 1ms, 15s), grid + 15s);
}

TEST(EngineLoop, EnginesStartedApartShareOneListingPerTickAndEachReportsOnItsOwn) {
  EngineFixture f;
  f.printer_listing = std::make_shared<SharedPrinterListing>(f.backend, f.pool, f.rt.clock());
  f.make_engine(with_heartbeat(600s));
  f.start();
  f.rt.run_for(4s);

  // A second account's engine, started 4 s later, on the same listing.
  auto api2 = std::make_shared<FakeAgentApi>(f.rt.clock());
  auto [tx2, rx2] = util::make_watch(EngineStatus{});
  Journal journal2;
  journal2.path = f.dir.path() / "journal-2.json";
  auto engine2 = std::make_shared<Engine>(EngineParts{f.temp_dir(), f.engine->tools().device, with_heartbeat(600s), api2,
                                                      f.backend, std::move(tx2), std::move(journal2), f.rt.clock(),
                                                      f.pool, nullptr, f.printer_listing});
  auto [commands2, crx2] = util::make_channel<EngineCommand>(kCommandChannelCapacity);
  auto run2 = [](std::shared_ptr<Engine> e, util::Receiver<EngineCommand> rx) -> boost::asio::awaitable<void> {
    (void)co_await Engine::run(std::move(e), std::move(rx));
  };
  f.rt.spawn(run2(engine2, std::move(crx2)));
  f.rt.poll();
  const int listed_at_start = f.backend->list_calls();
  EXPECT_EQ(listed_at_start, 2);  // each start's reconciliation lists at its own moment

  // Four ticks of the common schedule: one listing each for both engines; a change of the
  // printers is reported by each engine.
  f.backend->set_printers({make_printer("Office", printing::PrinterState::Printing)});
  f.rt.run_for(60s);
  EXPECT_EQ(f.backend->list_calls() - listed_at_start, 4);
  EXPECT_EQ(f.api->count("printers"), 2u);
  EXPECT_EQ(api2->count("printers"), 2u);

  ASSERT_EQ(commands2.try_send(EngineCommand::Stop{}), util::TrySendResult::Ok);
  f.rt.poll();
}

TEST(EngineLoop, StopEndsWithoutAnyServiceCall) {
  EngineFixture f;
  f.make_engine();
  f.start();
  f.api->clear_calls();
  f.send(EngineCommand::Stop{});
  ASSERT_TRUE(f.run_until_stopped());
  EXPECT_FALSE(f.result);
  EXPECT_TRUE(f.api->calls().empty());
  // The command channel is released: later sends fail.
  EXPECT_EQ(f.commands.try_send(EngineCommand::RefreshPrinters{}), util::TrySendResult::Closed);
}

TEST(EngineLoop, ShutdownReportsOfflineAndStopsOnlyWhenThatCallHasEnded) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    EngineFixture f;
    f.make_engine();
    f.start();
    f.api->clear_calls();
    f.api->delays["offline"] = 5s;
    if (fails) f.api->on_offline = [](const nlohmann::json&) { return api::ApiStatus(util::Err(FakeAgentApi::revoked())); };
    f.send(EngineCommand::Shutdown{});
    f.rt.run_for(4s);
    EXPECT_FALSE(f.stopped);
    ASSERT_TRUE(f.run_until_stopped());
    EXPECT_FALSE(f.result);  // a revoked answer to the offline report is not a revocation
    ASSERT_EQ(f.api->ops(), Ops{"offline"});
    EXPECT_EQ(f.api->calls()[0].args, (nlohmann::json{{"reason", "shutdown"}}));
  }
}

TEST(EngineLoop, PowerEvents) {
  struct Case {
    PowerEvent event;
    Ops calls;
  };
  const std::vector<Case> cases = {
      {PowerEvent::Sleep, {"offline"}},
      {PowerEvent::Wake, kReconcile},
      {PowerEvent::PowerOff, {"offline"}},
      {static_cast<PowerEvent>(7), {"offline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.event));
    EngineFixture f;
    f.make_engine(with_heartbeat(20s));
    f.start();
    f.api->clear_calls();
    f.api->on_offline = [](const nlohmann::json&) { return api::ApiStatus(util::Err(FakeAgentApi::revoked())); };
    f.send(EngineCommand::Power{c.event});
    EXPECT_EQ(f.api->ops(), c.calls);
    if (c.event == PowerEvent::Sleep) {
      EXPECT_EQ(f.api->calls()[0].args["reason"], "sleep");
    } else if (c.event != PowerEvent::Wake) {
      EXPECT_EQ(f.api->calls()[0].args["reason"], "shutdown");
    }
    // The engine runs on, timers included.
    f.rt.run_for(15s);
    EXPECT_FALSE(f.stopped);
    EXPECT_GE(f.api->count("heartbeat"), 1u);
  }
}

TEST(EngineLoop, RealtimeJobsClaimsAndCancelRecordsTheRequest) {
  EngineFixture f;
  f.make_engine();
  f.start();
  f.api->clear_calls();
  f.send(EngineCommand::Realtime{RealtimeEvent::Jobs{}});
  EXPECT_EQ(f.api->ops(), Ops{"claim"});
  f.send(EngineCommand::Realtime{RealtimeEvent::Cancel{"job-9"}});
  EXPECT_TRUE(f.is_cancel_requested("job-9"));
  EXPECT_EQ(f.api->ops(), Ops{"claim"});
}

TEST(EngineLoop, RefreshPrintersResumesQueuesSendsTheUnchangedReportAndClaims) {
  for (bool resume_fails : {false, true}) {
    SCOPED_TRACE(resume_fails);
    EngineFixture f;
    f.make_engine();
    if (resume_fails) f.backend->fail_resume("lpadmin failed");
    f.start();
    f.api->clear_calls();
    f.api->on_printers = [](const nlohmann::json&) { return api::ApiStatus(util::Err(FakeAgentApi::http(500))); };
    f.send(EngineCommand::RefreshPrinters{});
    EXPECT_EQ(f.backend->resume_calls(), 1);
    // Claims whatever the printer report did.
    EXPECT_EQ(f.api->ops(), (Ops{"printers", "claim"}));
    EXPECT_FALSE(f.stopped);
  }
}

TEST(EngineLoop, AnOwedReconciliationRunsAtEachHeartbeatTickUntilOneCompletes) {
  EngineFixture f;
  f.make_engine(with_heartbeat(60s));
  // The in-flight list of the start's reconciliation and of the next tick's cannot be read.
  int unreadable = 2;
  f.api->on_inflight = [&unreadable](const nlohmann::json&) {
    if (unreadable-- > 0) {
      return FakeAgentApi::R<std::vector<api::InflightJob>>(
          util::Err(FakeAgentApi::http(200, "decode: invalid type: null, expected a sequence")));
    }
    return FakeAgentApi::R<std::vector<api::InflightJob>>(std::vector<api::InflightJob>{});
  };
  f.start();
  f.rt.run_for(61s);
  // Not joined: poll ticks at 15, 30, 45, 60 and the heartbeat tick at 60. The reconciliations
  // at 15 (unreadable again) and 30 (read) are owed; after that nothing more is.
  EXPECT_EQ(f.call_times("inflight"), (Times{0, 15, 30}));
  EXPECT_EQ(f.call_times("heartbeat"), (Times{0, 15, 30, 45, 60, 60}));
  EXPECT_FALSE(f.engine->signals().reconciliation_owed());
}

TEST(EngineLoop, ClaimSignalClaims) {
  EngineFixture f;
  f.make_engine();
  f.start();
  f.api->clear_calls();
  f.engine->signals().claim_notify.notify_one();
  f.engine->signals().claim_notify.notify_one();  // merged with the first
  f.rt.poll();
  EXPECT_EQ(f.api->ops(), Ops{"claim"});
}

TEST(EngineLoop, AcceptedTimedPrinterReportClaims) {
  EngineFixture f;
  f.make_engine(with_heartbeat(600s));
  f.start();
  f.send(EngineCommand::Realtime{RealtimeEvent::Connected{}});  // quiets the poll timer
  f.api->clear_calls();
  f.rt.run_for(15s);
  EXPECT_EQ(f.api->ops(), Ops{});  // unchanged printers: no report, no claim
  f.backend->set_printers({make_printer("Office", printing::PrinterState::Printing)});
  f.rt.run_for(15s);
  EXPECT_EQ(f.api->ops(), (Ops{"printers", "claim"}));
  f.api->clear_calls();
  f.backend->set_printers({make_printer("Office")});
  f.api->on_printers = [](const nlohmann::json&) { return api::ApiStatus(util::Err(FakeAgentApi::http(503))); };
  f.rt.run_for(15s);
  EXPECT_EQ(f.api->ops(), Ops{"printers"});  // rejected: no claim
}

TEST(EngineLoop, RealtimeRevokedStopsAtOnceWithoutAServiceCall) {
  EngineFixture f;
  f.make_engine();
  f.start();
  f.send(EngineCommand::Realtime{RealtimeEvent::Connected{}});
  ASSERT_TRUE(f.status().connected);
  f.api->clear_calls();
  f.send(EngineCommand::Realtime{RealtimeEvent::Revoked{}});
  ASSERT_TRUE(f.run_until_stopped());
  EXPECT_TRUE(f.result);
  EXPECT_FALSE(f.status().connected);
  EXPECT_TRUE(f.api->calls().empty());
}

TEST(EngineLoop, QueuedCommandsAreDroppedAtStop) {
  EngineFixture f;
  f.make_engine();
  f.start();
  f.api->clear_calls();
  f.api->delays["offline"] = 10s;
  f.send(EngineCommand::Power{PowerEvent::Sleep});  // busy for 10 s
  ASSERT_EQ(f.commands.try_send(EngineCommand::Stop{}), util::TrySendResult::Ok);
  ASSERT_EQ(f.commands.try_send(EngineCommand::Shutdown{}), util::TrySendResult::Ok);
  ASSERT_TRUE(f.run_until_stopped());
  EXPECT_FALSE(f.result);
  EXPECT_EQ(f.api->count("offline"), 1u);  // the Shutdown behind the Stop never ran
}

TEST(EngineLoop, NoSourceStarvesAnother) {
  // Every claim gives the claim signal again, so it is ready at every turn, while 60 commands
  // wait: both must get turns before the commands run out.
  EngineFixture f;
  f.make_engine();
  f.start();
  f.api->clear_calls();
  int claims_among_commands = 0;
  f.api->on_claim = [&f, &claims_among_commands](const nlohmann::json&) {
    if (f.is_cancel_requested("j0") && !f.is_cancel_requested("j59")) ++claims_among_commands;
    f.engine->signals().claim_notify.notify_one();
    return FakeAgentApi::R<std::optional<api::ClaimedJob>>(std::optional<api::ClaimedJob>{});
  };
  f.engine->signals().claim_notify.notify_one();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(f.commands.try_send(EngineCommand::Realtime{RealtimeEvent::Cancel{"j" + std::to_string(i)}}),
              util::TrySendResult::Ok);
  }
  for (int i = 0; i < 20000 && !f.is_cancel_requested("j59"); ++i) f.rt.io_context().run_one();
  EXPECT_TRUE(f.is_cancel_requested("j59"));
  EXPECT_GE(claims_among_commands, 1);
  f.api->on_claim = nullptr;
}

// An action that throws ends the run with its error (the account's task logs it), whatever the
// cancel intake beside it is doing; the engine's channel closes, so later sends fail at once.
TEST(EngineLoop, AnActionThatThrowsEndsTheRunWithItsError) {
  struct Case {
    const char* what;
    int throwing_heartbeat;                // which heartbeat call throws (0: none)
    std::optional<EngineCommand> command;  // sent once the loop runs
  };
  const std::vector<Case> cases = {
      {"the start's reconciliation", 1, std::nullopt},
      {"a poll tick", 2, std::nullopt},
      {"a command's action", 0, EngineCommand::Power{PowerEvent::Sleep}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int heartbeats = 0;
    bool ended = false;
    std::string error;
    EngineFixture f;  // after what its tasks may still touch at its end
    f.make_engine(with_heartbeat(60s));
    f.api->on_heartbeat = [&](const nlohmann::json&) {
      if (++heartbeats == c.throwing_heartbeat) throw std::runtime_error("broken client");
      return FakeAgentApi::R<api::HeartbeatReply>(api::HeartbeatReply{});
    };
    f.api->on_offline = [](const nlohmann::json&) -> api::ApiStatus { throw std::runtime_error("broken client"); };

    auto [tx, rx] = util::make_channel<EngineCommand>(kCommandChannelCapacity);
    f.commands = tx;
    boost::asio::co_spawn(f.rt.io_context(), Engine::run(f.engine, std::move(rx)),
                          [&](std::exception_ptr e, bool) {
                            ended = true;
                            try {
                              if (e) std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              error = ex.what();
                            }
                          });
    f.rt.poll();
    if (c.command) f.send(*c.command);
    ASSERT_TRUE(f.rt.run_until([&] { return ended; }, 1h));
    EXPECT_EQ(error, "broken client");
    // A sender that waits for room (as the tray's quit does) is answered at once.
    EXPECT_FALSE(f.rt.run(tx.send(EngineCommand::Stop{}), 1s));
    EXPECT_EQ(f.commands.try_send(EngineCommand::Shutdown{}), util::TrySendResult::Closed);
  }
}

TEST(EngineLoop, RandomFirstSourceCoversEverySource) {
  std::vector<int> seen(kLoopSourceCount, 0);
  for (int i = 0; i < 600; ++i) ++seen.at(random_first_source());
  for (int n : seen) EXPECT_GT(n, 40);
}

}  // namespace
}  // namespace kelvra_core::engine::testing
