// A spooler job given up as lost while the spooler was away: its cancel stays owed, with the
// journal entry, until the spooler answers it; it is followed beside the loop from the give-up
// (or from a heartbeat, for a journal loaded at a start) and made as soon as the spooler answers.
#include <gtest/gtest.h>

#include <atomic>

#include "kelvra/core/engine/heartbeat.hpp"
#include "kelvra/core/engine/job_task.hpp"
#include "kelvra/core/engine/owed_cancel.hpp"
#include "kelvra/core/engine/watch.hpp"
#include "job_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using printing::JobState;
using printing::PrintResult;

// A scheduler that is away (its tools fail, so the job reads as not found) and comes back with
// job 7 still queued, or without it.
class AwaySpooler : public FakePrintBackend {
 public:
  std::atomic<bool> away{true};
  std::atomic<bool> queued{true};
  std::atomic<int> cancels{0};
  std::atomic<int> asked{0};  // questions the spooler itself was to answer
  std::atomic<bool> cancelled_before_submit{false};
  PrintResult<std::string> submit_job(const printing::PrintRequest& request) override {
    cancelled_before_submit = !queued;
    return FakePrintBackend::submit_job(request);
  }
  PrintResult<JobState> query_job_state(std::string_view printer, std::string_view job_id) override {
    (void)FakePrintBackend::query_job_state(printer, job_id);
    if (away || !queued) return JobState(JobState::NotFound{});
    return JobState(JobState::Pending{});
  }
  PrintResult<JobState> answered_job_state(std::string_view, std::string_view) override {
    ++asked;
    if (away) return util::Err(printing::PrintError("connect: No such file or directory"));
    return queued ? JobState(JobState::Pending{}) : JobState(JobState::NotFound{});
  }
  PrintResult<util::Unit> cancel_job(std::string_view printer, std::string_view job_id) override {
    (void)FakePrintBackend::cancel_job(printer, job_id);
    ++cancels;
    if (away || !queued) return util::Err(printing::PrintError("cancel failed"));
    queued = false;
    return util::Unit{};
  }
};

struct OwedRig : JobRig {
  OwedRig() {
    spooler = std::make_shared<AwaySpooler>();
    f.backend = spooler;
    f.make_engine();
    journal("job-1", Phase::Submitted{"7"});
  }

  // Follows spooler job 7 until the engine gives it up (90 s of "not found").
  void give_up() {
    auto watching = [](Engine& e) -> boost::asio::awaitable<void> {
      (void)co_await watch_print_job(e.job_task(), make_job("job-1"), "7");
    };
    f.rt.run(watching(engine()));
  }
  // The same inside the job's task, whose end follows what the give-up left owed.
  void give_up_in_job_task() { f.rt.run(run_job_task(f.engine, make_job("job-1"))); }
  bool following() { return engine().journal().owed_cancel_round_running(); }
  // One heartbeat tick, then until the owed round it started has ended.
  void tick() {
    f.rt.run(heartbeat_tick(f.engine));
    ASSERT_TRUE(f.rt.run_until([&] { return !engine().journal().owed_cancel_round_running(); }));
  }
  std::optional<std::string> owed_on_disk() const { return journal_on_disk().entries().at("job-1").owed_cancel; }
  std::size_t logged(std::string_view text) const {
    return logs.count(util::log::Level::Info, "kelvra_core::engine", text);
  }

  std::shared_ptr<AwaySpooler> spooler;
};

class OwedCancel : public ::testing::Test, public OwedRig {};

TEST_F(OwedCancel, IsMadeAsSoonAsTheSpoolerAnswersAgain) {
  struct Case {
    const char* name;
    bool queued_on_return;  // the scheduler comes back with the job still queued
    bool from_heartbeat;    // owed already when the journal was loaded (a start)
  };
  for (const Case& c : {Case{"job still queued", true, false}, Case{"job gone", false, false},
                        Case{"owed at a start", true, true}}) {
    SCOPED_TRACE(c.name);
    OwedRig rig;
    if (c.from_heartbeat) {
      rig.give_up();
      rig.f.rt.run(heartbeat_tick(rig.f.engine));
    } else {
      rig.give_up_in_job_task();
    }
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"uncertain"}));
    EXPECT_EQ(rig.owed_on_disk(), "7");  // a restart still owes it
    EXPECT_EQ(rig.logged("job job-1: could not cancel lost spooler job 7: cancel failed; owed until the spooler "
                         "answers"),
              1u);
    EXPECT_TRUE(rig.following());

    // While the spooler is away it is asked every moment, and no cancel tool is started.
    const int asked = rig.spooler->asked.load();
    rig.f.rt.run_for(60s);
    EXPECT_GE(rig.spooler->asked.load() - asked, 200);
    EXPECT_EQ(rig.spooler->cancels.load(), 1);  // the give-up's
    EXPECT_EQ(rig.owed_on_disk(), "7");
    EXPECT_EQ(rig.logs.count(util::log::Level::Info, "kelvra_core::engine", "owed"), 1u);  // logged once

    // Back: cancelled within a moment, no heartbeat needed.
    rig.spooler->queued = c.queued_on_return;
    rig.spooler->away = false;
    const double back = rig.now();
    const auto heartbeats = rig.f.api->count("heartbeat");
    ASSERT_TRUE(rig.f.rt.run_until([&] { return !rig.following(); }, 10s));
    EXPECT_LE(rig.now() - back, 0.25);
    EXPECT_EQ(rig.f.api->count("heartbeat"), heartbeats);
    EXPECT_FALSE(rig.spooler->queued.load());  // nothing left to print
    EXPECT_EQ(rig.spooler->cancels.load(), 2);
    EXPECT_EQ(rig.owed_on_disk(), std::nullopt);
    EXPECT_EQ(rig.logged("job job-1: owed cancel of spooler job 7 answered by the spooler"), 1u);
    EXPECT_EQ(rig.journal_on_disk().entries().at("job-1").phase, (Phase{Phase::Done{"uncertain", true}}));

    rig.tick();
    EXPECT_EQ(rig.spooler->cancels.load(), 2);  // settled: never tried again
  }
}

// Whatever else is owed, the spooler job that must never print is cancelled before the next job
// is handed over.
TEST_F(OwedCancel, IsMadeBeforeAnotherJobIsHandedOver) {
  give_up();  // owed, and nothing follows it yet
  spooler->set_printers({make_printer("Office")});
  spooler->away = false;  // back, with job 7 still queued
  f.rt.run(run_job_task(f.engine, make_job("job-2")));
  ASSERT_EQ(spooler->submitted().size(), 1u);
  EXPECT_TRUE(spooler->cancelled_before_submit.load());
  EXPECT_EQ(owed_on_disk(), std::nullopt);
}

TEST_F(OwedCancel, ASpoolerThatAnswersAtTheGiveUpOwesNothing) {
  // Away for the whole 90 s, back just as the cancel is made: the job is gone for good.
  spooler->away = false;
  spooler->queued = false;
  give_up();
  EXPECT_EQ(owed_on_disk(), std::nullopt);
  EXPECT_EQ(logged("job job-1: could not cancel lost spooler job 7: cancel failed"), 1u);
  tick();
  EXPECT_EQ(spooler->cancels.load(), 1);
}

TEST_F(OwedCancel, AnOwedEntryOutlivesTheSevenDaysOfReportedEntries) {
  Journal j{f.journal_file(), {}};
  Entry owing = journal_entry("old", Phase::Done{"uncertain", true});
  owing.updated_at = 1000;
  owing.owed_cancel = "7";
  Entry plain = journal_entry("plain", Phase::Done{"uncertain", true});
  plain.updated_at = 1000;
  ASSERT_FALSE(journal_put(j, owing));
  ASSERT_FALSE(journal_put(j, plain));
  const Journal loaded = journal_load(f.journal_file());
  EXPECT_EQ(loaded.entries().count("old"), 1u);
  EXPECT_EQ(loaded.entries().count("plain"), 0u);
}

}  // namespace
}  // namespace kelvra_core::engine::testing
