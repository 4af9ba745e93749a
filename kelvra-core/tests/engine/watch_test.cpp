#include "kelvra/core/engine/watch.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "kelvra/core/engine/final_report.hpp"
#include "job_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using printing::JobState;
using printing::PrintResult;

// A spooler whose job turns Cancelled once a cancel call succeeds, and which notes the
// virtual time of every cancel call.
class CancellableSpooler : public FakePrintBackend {
 public:
  explicit CancellableSpooler(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

  std::vector<bool> cancel_answers;  // in order; then success
  bool cancel_takes_effect = true;

  PrintResult<util::Unit> cancel_job(std::string_view printer, std::string_view job_id) override {
    std::lock_guard lock(mutex_);
    cancel_times_.push_back(clock_->now());
    (void)FakePrintBackend::cancel_job(printer, job_id);
    bool ok = true;
    if (!cancel_answers.empty()) {
      ok = cancel_answers.front();
      cancel_answers.erase(cancel_answers.begin());
    }
    if (!ok) return util::Err(printing::PrintError("cancel-job failed"));
    if (cancel_takes_effect) cancelled_ = true;
    return util::Unit{};
  }
  PrintResult<JobState> query_job_state(std::string_view printer, std::string_view job_id) override {
    auto state = FakePrintBackend::query_job_state(printer, job_id);
    std::lock_guard lock(mutex_);
    if (cancelled_) return JobState(JobState::Cancelled{});
    return state;
  }
  std::vector<util::Clock::time_point> cancel_times() const {
    std::lock_guard lock(mutex_);
    return cancel_times_;
  }

 private:
  std::shared_ptr<util::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<util::Clock::time_point> cancel_times_;
  bool cancelled_ = false;
};

struct WatchRig : JobRig {
  WatchRig() {
    spooler = std::make_shared<CancellableSpooler>(f.rt.clock());
    f.backend = spooler;
    f.make_engine();
    journal("job-1", Phase::Submitted{"7"});
  }

  // Follows spooler job "7" of "job-1" to its end; whether it ended without error.
  bool watch() { return f.rt.run(succeeded(watch_print_job(task(), make_job("job-1"), "7"))); }
  static boost::asio::awaitable<bool> succeeded(boost::asio::awaitable<JobOutcome> watching) {
    co_return (co_await std::move(watching)).ok();
  }

  // Requests a cancel at `at` seconds of virtual time.
  void cancel_at(double at) {
    f.rt.spawn([](Engine& e, std::shared_ptr<util::Clock> clock, double at) -> boost::asio::awaitable<void> {
      co_await clock->sleep_until(util::VirtualClock::kDefaultStart +
                                  std::chrono::duration_cast<util::Clock::duration>(std::chrono::duration<double>(at)));
      e.board().request_cancel("job-1");
    }(engine(), f.rt.clock(), at));
  }

  std::vector<double> cancel_times() const {
    std::vector<double> out;
    for (auto t : spooler->cancel_times()) out.push_back(secs(t));
    return out;
  }

  Sent final_status() const { return sent().back(); }

  std::shared_ptr<CancellableSpooler> spooler;
};

class Watch : public ::testing::Test, public WatchRig {};

JobState printing_state(std::optional<uint32_t> done) { return JobState(JobState::Printing{done, std::nullopt}); }

TEST_F(Watch, ReportsPrintingOnlyWhenTheCountsChange) {
  f.backend->script_states("7", {printing_state(std::nullopt), printing_state(1), printing_state(1),
                                 printing_state(2), JobState(JobState::Completed{})});
  ASSERT_TRUE(watch());
  EXPECT_EQ(sent(), (std::vector<Sent>{{"job-1", "printing", printing_detail("7", std::nullopt, std::nullopt)},
                                       {"job-1", "printing", printing_detail("7", 1, std::nullopt)},
                                       {"job-1", "printing", printing_detail("7", 2, std::nullopt)},
                                       {"job-1", "completed", completed_detail("7")}}));
  EXPECT_EQ(times("status"), (std::vector<double>{0, 2, 6, 8}));
  EXPECT_EQ(f.backend->query_calls(), 5);
  EXPECT_EQ(journal_on_disk().entries().at("job-1").phase, (Phase{Phase::Done{"completed", true}}));
}

TEST_F(Watch, ARefusedPrintingReportIsSentAgainWithTheSameCounts) {
  f.backend->script_states("7", {printing_state(1), printing_state(1), printing_state(1),
                                 JobState(JobState::Completed{})});
  // Refusals of any kind, a revocation included, only mean "try again next turn".
  script_status({util::Err(FakeAgentApi::http(500)), util::Err(FakeAgentApi::revoked())});
  ASSERT_TRUE(watch());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"printing", "printing", "printing", "completed"}));
  EXPECT_EQ(times("status", "printing"), (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(sent()[2].detail, printing_detail("7", 1, std::nullopt));
  EXPECT_FALSE(engine().signals().revoke_notify.has_permit());
}

TEST_F(Watch, LostOnlyAfterNinetySecondsOfNotFoundInARow) {
  // 88 s of "not found" (a failed query counts as one), one "pending", then "not found".
  std::vector<PrintResult<JobState>> states;
  states.push_back(util::Err(printing::PrintError("bad job id")));
  for (int t = 2; t <= 88; t += 2) states.push_back(JobState(JobState::NotFound{}));
  states.push_back(JobState(JobState::Pending{}));  // t = 90
  states.push_back(JobState(JobState::NotFound{}));  // t = 92 onwards
  f.backend->script_states("7", states);
  ASSERT_TRUE(watch());
  EXPECT_EQ(sent(), (std::vector<Sent>{{"job-1", "uncertain", spooler_error_detail(error_code::kOsJobLost, "7")}}));
  EXPECT_EQ(times("status"), (std::vector<double>{182}));
  // Given up, it is cancelled in the spooler too, so a scheduler that comes back cannot print it.
  EXPECT_EQ(cancel_times(), (std::vector<double>{182}));
  EXPECT_EQ(f.backend->cancelled(), (std::vector<std::pair<std::string, std::string>>{{"Office", "7"}}));
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine", "job job-1: cancelled lost spooler job 7"), 1u);
}

TEST_F(Watch, AFailedCancelOfALostJobIsLoggedAndTheJobStillEnds) {
  f.backend->script_states("7", {JobState(JobState::NotFound{})});
  spooler->cancel_answers = {false};
  ASSERT_TRUE(watch());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"uncertain"}));
  EXPECT_EQ(cancel_times(), (std::vector<double>{90}));
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine",
                       "job job-1: could not cancel lost spooler job 7: cancel-job failed"),
            1u);
}

TEST_F(Watch, TerminalStates) {
  struct Case {
    JobState state;
    std::string status;
    json detail;
  } cases[] = {
      {JobState(JobState::Completed{}), "completed", completed_detail("7")},
      {JobState(JobState::Aborted{"job-hold-until-specified,printer-stopped"}), "failed",
       spooler_error_detail(error_code::kPrinterError, "job-hold-until-specified,printer-stopped", "7")},
      {JobState(JobState::Aborted{""}), "failed", spooler_error_detail(error_code::kPrinterError, "", "7")},
      {JobState(JobState::Cancelled{}), "cancelled", spooler_error_detail(error_code::kCancelledOnComputer, "7")},
  };
  for (const auto& c : cases) {
    f.api->clear_calls();
    f.backend->script_states("7", {JobState(JobState::Pending{}), c.state});
    ASSERT_TRUE(watch());
    EXPECT_EQ(sent(), (std::vector<Sent>{{"job-1", c.status, c.detail}}));
    EXPECT_EQ(times("status"), (std::vector<double>{now()}));
    EXPECT_EQ(journal_on_disk().entries().at("job-1").detail, c.detail);
  }
}

TEST_F(Watch, ACancelRequestIsActedOnAtOnceNotAfterTheWait) {
  f.backend->script_states("7", {JobState(JobState::Pending{})});
  cancel_at(5);
  ASSERT_TRUE(watch());
  EXPECT_EQ(cancel_times(), (std::vector<double>{5}));
  EXPECT_EQ(sent(), (std::vector<Sent>{{"job-1", "cancelled", spooler_error_detail(error_code::kCancelledByUser, "7")}}));
  EXPECT_EQ(times("status"), (std::vector<double>{5}));
  EXPECT_EQ(spooler->cancelled(), (std::vector<std::pair<std::string, std::string>>{{"Office", "7"}}));
}

TEST_F(Watch, CancelCodes) {
  struct Case {
    const char* what;
    std::vector<PrintResult<JobState>> states;
    std::vector<bool> cancel_answers;
    bool takes_effect;
    double request_at;
    std::vector<double> cancels;
    std::string status;
    std::string code;
  } cases[] = {
      {"before printing", {JobState(JobState::Pending{})}, {}, true, 0, {0}, "cancelled",
       std::string(error_code::kCancelledByUser)},
      {"after printing was seen", {printing_state(1)}, {}, true, 3, {3}, "cancelled",
       std::string(error_code::kCancelledAfterStart)},
      {"a failing cancel is tried on every turn", {JobState(JobState::Pending{})}, {false, false, true}, true, 1,
       {1, 3, 5}, "cancelled", std::string(error_code::kCancelledByUser)},
      {"printing seen before the last attempt",
       {JobState(JobState::Pending{}), JobState(JobState::Pending{}), printing_state(1)},
       {false, false, true}, true, 1, {1, 3, 5}, "cancelled", std::string(error_code::kCancelledAfterStart)},
      {"the cancel never succeeded",
       {JobState(JobState::Pending{}), JobState(JobState::Pending{}), JobState(JobState::Cancelled{})},
       {false, false, false}, true, 1, {1, 3}, "cancelled", std::string(error_code::kCancelledOnComputer)},
      {"printing seen only after the cancel call",
       {JobState(JobState::Pending{}), printing_state(1), JobState(JobState::Cancelled{})}, {}, false, 0, {0},
       "cancelled", std::string(error_code::kCancelledByUser)},
      {"already completed", {JobState(JobState::Completed{})}, {false}, false, 0, {0}, "completed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WatchRig t;  // a fresh engine and spooler for each case
    t.spooler->cancel_answers = c.cancel_answers;
    t.spooler->cancel_takes_effect = c.takes_effect;
    t.f.backend->script_states("7", c.states);
    if (c.request_at == 0) {
      t.engine().board().request_cancel("job-1");
    } else {
      t.cancel_at(c.request_at);
    }
    ASSERT_TRUE(t.watch());
    EXPECT_EQ(t.cancel_times(), c.cancels);
    auto last = t.final_status();
    EXPECT_EQ(last.status, c.status);
    if (c.code.empty()) {
      EXPECT_EQ(last.detail, completed_detail("7"));
    } else {
      EXPECT_EQ(last.detail, spooler_error_detail(c.code, "7"));
    }
  }
}

TEST_F(Watch, CancelRequestsAreKeptPerJob) {
  EXPECT_FALSE(engine().board().is_cancel_requested("job-1"));
  engine().board().request_cancel("job-1");
  engine().board().request_cancel("job-1");
  EXPECT_TRUE(engine().board().is_cancel_requested("job-1"));
  EXPECT_FALSE(engine().board().is_cancel_requested("job-2"));
  EXPECT_EQ(engine().board().cancel_requests(), 1u);
}


// ---- the spooler's job events ----------------------------------------------------------------

using printing::JobEvent;
using printing::JobEventBatch;

// A spooler whose job "7" waits in the queue until `printing_from`, prints until `done_at`
// seconds of virtual time and is completed from then on, and a job event feed whose events
// appear at the times the test gives.
class EventfulSpooler : public FakePrintBackend {
 public:
  explicit EventfulSpooler(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}
  double printing_from = 0;
  double done_at = 1e9;
  std::map<double, std::uint32_t> impressions_from{{0, 1}};  // the impressions done from a time on
  PrintResult<JobState> query_job_state(std::string_view printer, std::string_view job_id) override {
    (void)FakePrintBackend::query_job_state(printer, job_id);  // counted
    const double now = JobRig::secs(clock_->now());
    if (now >= done_at) return JobState(JobState::Completed{});
    if (now < printing_from) return JobState(JobState::Pending{});
    return printing_state(std::prev(impressions_from.upper_bound(now))->second);
  }

 private:
  std::shared_ptr<util::Clock> clock_;
};

class FakeJobEvents : public printing::JobEventFeed {
 public:
  explicit FakeJobEvents(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

  // An event of the spooler job at `at` seconds (numbered in the order given), saying
  // whether the job was printing then.
  void event_at(double at, std::int32_t job_id, bool printing = false) {
    std::lock_guard lock(mutex_);
    events_.push_back({at, job_id, printing});
  }
  // Reads of the events made before `at` seconds.
  std::size_t reads_before(double at) const { return reads_between(0, at); }
  // Reads of the events made from `from` to before `to` seconds.
  std::size_t reads_between(double from, double to) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(reads_.begin(), reads_.end(), [from, to](double t) { return t >= from && t < to; }));
  }
  bool subscribe_fails = false;
  bool reads_fail = false;
  double lose_subscription_at = 1e9;  // from then on the first subscription is unknown

  PrintResult<std::int32_t> subscribe() override {
    std::lock_guard lock(mutex_);
    if (subscribe_fails) return util::Err(printing::PrintError("Connection refused"));
    return ++subscriptions_;
  }
  PrintResult<JobEventBatch> events_since(std::int32_t subscription, std::int32_t from) override {
    std::lock_guard lock(mutex_);
    const double now = JobRig::secs(clock_->now());
    reads_.push_back(now);
    if (reads_fail) return util::Err(printing::PrintError("Connection reset by peer"));
    JobEventBatch batch;
    if (subscription == 1 && now >= lose_subscription_at) {
      batch.subscription_lost = true;
      return batch;
    }
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const auto seq = static_cast<std::int32_t>(i + 1);
      if (seq >= from && events_[i].at <= now) batch.events.push_back(JobEvent{seq, events_[i].job_id, events_[i].printing});
    }
    return batch;
  }

 private:
  std::shared_ptr<util::Clock> clock_;
  struct Event {
    double at;
    std::int32_t job_id;
    bool printing;
  };
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<double> reads_;
  std::int32_t subscriptions_ = 0;
};

struct EventRig : JobRig {
  EventRig() {
    spooler = std::make_shared<EventfulSpooler>(f.rt.clock());
    feed = std::make_shared<FakeJobEvents>(f.rt.clock());
    f.backend = spooler;
    f.spooler_events = std::make_shared<SpoolerEvents>(f.rt.executor(), feed, f.rt.clock(), f.pool);
    f.make_engine();
    journal("job-1", Phase::Submitted{"7"});
  }
  bool watch() { return f.rt.run(WatchRig::succeeded(watch_print_job(task(), make_job("job-1"), "7"))); }
  std::shared_ptr<EventfulSpooler> spooler;
  std::shared_ptr<FakeJobEvents> feed;
};

class WatchEvents : public ::testing::Test, public EventRig {};

TEST_F(WatchEvents, AnEventOfTheJobEndsTheWaitAtOnce) {
  spooler->done_at = 0.5;
  feed->event_at(0.5, 7);
  ASSERT_TRUE(watch());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"printing", "completed"}));
  // Seen at the first read of the events after 0.5 s (one every 100 ms), not at the 2 s poll.
  const double done = times("status", "completed").at(0);
  EXPECT_GE(done, 0.5);
  EXPECT_LE(done, 0.61);
  EXPECT_EQ(f.spooler_events->subscriptions(), 1u);
}

// Without a usable event of the job, the 2 s poll alone finishes it, as without events.
TEST_F(WatchEvents, WithoutEventsOfTheJobThePollFinishesIt) {
  struct Case {
    const char* what;
    std::function<void(FakeJobEvents&)> arrange;
  };
  const std::vector<Case> cases = {
      {"no events", [](FakeJobEvents&) {}},
      {"an event of another job", [](FakeJobEvents& e) { e.event_at(0.5, 8); }},
      {"the spooler refuses the subscription", [](FakeJobEvents& e) {
         e.subscribe_fails = true;
         e.event_at(0.5, 7);
       }},
      {"every read fails", [](FakeJobEvents& e) {
         e.reads_fail = true;
         e.event_at(0.5, 7);
       }},
  };
  for (const auto& c : cases) {
    EventRig rig;
    rig.spooler->done_at = 0.5;
    c.arrange(*rig.feed);
    ASSERT_TRUE(rig.watch()) << c.what;
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"printing", "completed"})) << c.what;
    EXPECT_EQ(rig.times("status", "completed"), (std::vector<double>{2})) << c.what;
  }
}

// While the watched job prints (by its events or its watch's query) they are read every 20 ms,
// so its end is seen soon after the print; otherwise every 100 ms, as long as some watch waits.
TEST_F(WatchEvents, ReadOftenOnlyWhileTheWatchedJobPrints) {
  struct Event {
    double at;
    std::int32_t job;
    bool printing;
  };
  struct Case {
    const char* what;
    double printing_from;       // the spooler's answer to the watch: pending until then
    std::vector<Event> events;  // before the job's end at 0.55 s
    double done_by;             // the final report, at the latest
    std::size_t most_reads;     // reads of the events before the job's end
  };
  const std::vector<Case> cases = {
      {"the job prints", 0, {{0, 7, true}}, 0.575, 30},
      {"an event says it began printing", 0.15, {{0.15, 7, true}}, 0.575, 30},
      {"the watch finds it printing (it began before the subscription)", 0, {}, 0.575, 30},
      {"the job waits in the queue", 1e9, {{0, 7, false}}, 0.61, 6},
      {"another job prints", 1e9, {{0, 8, true}}, 0.61, 6},
      {"the job printed, then its printer stopped", 1e9, {{0, 7, true}, {0, 7, false}}, 0.61, 6},
  };
  for (const auto& c : cases) {
    EventRig rig;
    rig.spooler->printing_from = c.printing_from;
    rig.spooler->done_at = 0.55;
    for (const auto& e : c.events) rig.feed->event_at(e.at, e.job, e.printing);
    rig.feed->event_at(0.55, 7);  // completed
    ASSERT_TRUE(rig.watch()) << c.what;
    const double done = rig.times("status", "completed").at(0);
    EXPECT_GE(done, 0.55) << c.what;
    EXPECT_LE(done, c.done_by) << c.what;
    EXPECT_LE(rig.feed->reads_before(0.55), c.most_reads) << c.what;
  }
}

// A job that stays printing (its printer switched off) costs the spooler no more reads than
// the 100 ms cadence: the 20 ms reads last a few seconds after it began printing and after each
// move of its impressions. Its end is seen within 100 ms, and within 20 ms once it moved again.
TEST_F(WatchEvents, ReadOftenOnlyWhileAPrintingJobMoves) {
  struct Span {
    double from, to;
    std::size_t fewest, most;  // reads of the events in [from, to)
  };
  struct Case {
    const char* what;
    std::map<double, std::uint32_t> impressions_from;
    double done_at;
    double done_by;  // the final report, at the latest
    std::vector<Span> spans;
  };
  const std::vector<Case> cases = {
      {"stuck at its first page for ten minutes", {{0, 1}}, 600, 600.11,
       {{0, 600, 0, 6000 + 5 * 50}, {0, 5, 200, 251}, {10, 600, 0, 5901}}},
      {"stuck, then it moves again and ends", {{0, 1}, {300, 2}, {301, 3}}, 303, 303.03,
       {{100, 300, 0, 2001}, {300.1, 303, 100, 146}}},
      {"moving at every poll", {{0, 1}, {2, 2}, {4, 3}, {6, 4}, {8, 5}}, 12, 12.03, {{1, 12, 450, 551}}},
  };
  for (const auto& c : cases) {
    EventRig rig;
    rig.spooler->impressions_from = c.impressions_from;
    rig.spooler->done_at = c.done_at;
    for (const auto& [at, impressions] : c.impressions_from) rig.feed->event_at(at, 7, true);  // progress
    rig.feed->event_at(c.done_at, 7);  // completed
    ASSERT_TRUE(rig.watch()) << c.what;
    const double done = rig.times("status", "completed").at(0);
    EXPECT_GE(done, c.done_at) << c.what;
    EXPECT_LE(done, c.done_by) << c.what;
    for (const auto& span : c.spans) {
      const auto reads = rig.feed->reads_between(span.from, span.to);
      EXPECT_GE(reads, span.fewest) << c.what << " from " << span.from;
      EXPECT_LE(reads, span.most) << c.what << " from " << span.from;
    }
  }
}

// The reader learns from the watch's query too: a job found printing while the reader waits
// its 100 ms brings the next read forward, so a short print's end is not read 100 ms late.
TEST_F(WatchEvents, AJobFoundPrintingByItsWatchBringsTheNextReadForward) {
  spooler->printing_from = 0.1;
  spooler->done_at = 0.15;
  feed->event_at(0.1, 7, false);  // made just before the spooler started printing it
  feed->event_at(0.15, 7);
  ASSERT_TRUE(watch());
  const double done = times("status", "completed").at(0);
  EXPECT_GE(done, 0.15);
  EXPECT_LE(done, 0.175);
}

TEST_F(WatchEvents, RepeatedEventsWithUnchangedCountsSendOnePrintingReport) {
  spooler->done_at = 1.0;
  for (double at : {0.2, 0.2, 0.3, 0.5, 0.5, 0.7, 1.0}) feed->event_at(at, 7);
  ASSERT_TRUE(watch());
  EXPECT_EQ(sent(), (std::vector<Sent>{{"job-1", "printing", printing_detail("7", 1, std::nullopt)},
                                       {"job-1", "completed", completed_detail("7")}}));
  EXPECT_LE(times("status", "completed").at(0), 1.11);
  EXPECT_GE(f.backend->query_calls(), 5);  // each event still made the watch ask
}

TEST_F(WatchEvents, ALostSubscriptionIsMadeAgainAndItsEventsWakeTheWatch) {
  spooler->done_at = 0.8;
  feed->lose_subscription_at = 0.3;
  feed->event_at(0.8, 7);
  ASSERT_TRUE(watch());
  EXPECT_EQ(f.spooler_events->subscriptions(), 2u);
  EXPECT_LE(times("status", "completed").at(0), 0.91);
}

}  // namespace
}  // namespace kelvra_core::engine::testing
