// CupsBackend against the real spooler: recording queues of the CUPS rig on this machine's
// cupsd, or on a second cupsd of the test's own where a test changes spooler-wide things.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "support/cups_rig.hpp"
#include "log_capture.hpp"

namespace kelvra_core::printing::cups {
namespace {

using kelvra_test::cups::closed_port;
using kelvra_test::cups::eventually;
using kelvra_test::cups::free_port;
using kelvra_test::cups::LocalSpooler;
using kelvra_test::cups::RigQueues;
using kelvra_test::cups::ScopedEnv;
using kelvra_test::cups::TempDir;
using kelvra_test::cups::write_file;
namespace log = util::log;
constexpr std::string_view kTarget = "kelvra_core::printing::cups";

// A document with every byte value, so that any change on the way shows.
std::string document() {
  std::string doc = "%PDF-1.4\n";
  for (int i = 0; i < 256; ++i) doc.push_back(static_cast<char>(i));
  doc += "\n%%EOF\n";
  return doc;
}

class CupsBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kelvra_test::cups::rig_available()) GTEST_SKIP() << "needs root and a startable cupsd";
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    queues_ = std::make_unique<RigQueues>(prefix() + test.substr(0, 40) + "-");
    doc_path_ = dir_.path() / "job.pdf";
    write_file(doc_path_, document());
  }

  virtual std::string prefix() const { return "kt-"; }

  // A back end whose pauses are counted and kept short.
  CupsBackend backend(std::optional<int> ipp_port = std::nullopt) {
    CupsSettings s;
    if (ipp_port) s.ipp.port = static_cast<std::uint16_t>(*ipp_port);
    s.sleep = [this](std::chrono::milliseconds d) {
      pauses_.push_back(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    return CupsBackend(s);
  }

  PrintRequest request(const std::string& queue, std::uint32_t copies = 1) {
    PrintRequest r;
    r.printer = queue;
    r.path = doc_path_;
    r.title = "Kelvra";
    r.copies = copies;
    return r;
  }

  std::string submit(CupsBackend& b, const PrintRequest& r) {
    auto id = b.submit_job(r);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string("0");
  }

  JobState state_of(CupsBackend& b, const std::string& queue, const std::string& id) {
    auto s = b.query_job_state(queue, id);
    EXPECT_TRUE(s);
    return s ? *s : JobState{};
  }

  bool reaches(CupsBackend& b, const std::string& queue, const std::string& id, const JobState& want) {
    JobState last;
    const bool ok = eventually([&] { return (last = state_of(b, queue, id)) == want; });
    if (!ok) ADD_FAILURE() << "job " << id << " stuck in " << describe(last) << ", wanted " << describe(want);
    return ok;
  }

  static const Printer* find(const std::vector<Printer>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Printer& p) { return p.name == name; });
    return it == list.end() ? nullptr : &*it;
  }

  std::string joined_documents(const std::string& queue, const std::string& id) {
    std::string all;
    for (const auto& d : queues_->documents(queue, id)) all += d;
    return all;
  }

  TempDir dir_;
  std::filesystem::path doc_path_;
  std::unique_ptr<RigQueues> queues_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(CupsBackendTest, SubmitPrintsTheDocumentByteIdentical) {
  const auto q = queues_->add("raw");
  auto b = backend();
  struct Case {
    std::uint32_t copies;
    std::size_t times;  // how often the document reaches the printer
  } cases[] = {{1, 1}, {3, 3}, {101, 1}};
  for (const auto& c : cases) {
    auto r = request(q, c.copies);
    r.color = ColorMode::Monochrome;
    r.sides = Sides::TwoSidedLongEdge;
    r.paper = Paper{"A4", 210, 297};
    const auto id = submit(b, r);
    ASSERT_TRUE(reaches(b, q, id, JobState::Completed{}));
    std::string expected;
    for (std::size_t i = 0; i < c.times; ++i) expected += document();
    EXPECT_EQ(joined_documents(q, id), expected) << c.copies;
  }
}

TEST_F(CupsBackendTest, SubmitFailures) {
  auto b = backend();
  const auto z = queues_->add("z");
  auto missing_queue = b.submit_job(request(queues_->add("x") + "-missing"));
  ASSERT_FALSE(missing_queue);
  EXPECT_EQ(missing_queue.error().text(), "lp: Error - The printer or class does not exist.");
  // What lp also says while the scheduler restarts: the engine asks the spooler again.
  EXPECT_EQ(missing_queue.error().kind(), PrintError::Kind::SpoolerAway);

  auto r = request(queues_->add("y"));
  r.path = dir_.path() / "absent.pdf";
  auto missing_file = b.submit_job(r);
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error().text().rfind("lp: Error - unable to access", 0), 0u) << missing_file.error().text();
  EXPECT_EQ(missing_file.error().kind(), PrintError::Kind::Answered);

  ScopedEnv path("PATH", "/nonexistent-kelvra");
  auto no_lp = b.submit_job(request(z));
  ASSERT_FALSE(no_lp);
  EXPECT_EQ(no_lp.error().text(), "lp could not be started");
  ASSERT_TRUE(no_lp.error().cause());
  EXPECT_EQ(no_lp.error().cause()->value(), ENOENT);
}

// The hand-over's lp may wait far longer than the quick tools; one cut off at its limit leaves
// unknown whether the spooler holds the job, which is not a refusal.
TEST_F(CupsBackendTest, AHandOverCutOffAtItsLimitIsUnfinished) {
  EXPECT_GE(CupsSettings{}.handover_limit, 10 * kCupsCommandLimit);
  kelvra_test::cups::FakeTools tools;
  tools.add("lp", "sleep 30");
  ScopedEnv path("PATH", tools.path());
  CupsSettings settings;
  settings.handover_limit = std::chrono::milliseconds(300);
  CupsBackend b(settings);
  const auto q = queues_->add("slow");
  auto cut = b.submit_job(request(q));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "lp did not finish in time");
  EXPECT_EQ(cut.error().kind(), PrintError::Kind::Unfinished);

  // Killed from outside is just as unknown.
  tools.add("lp", "kill -9 $$");
  auto killed = b.submit_job(request(q));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "lp ended by signal 9");
  EXPECT_EQ(killed.error().kind(), PrintError::Kind::Unfinished);
}

// A tagged hand-over's job is found again by its tag, as the spooler itself answers: whole once
// lp is through; nothing for another tag or a queue that is gone; an error while the spooler
// is away, which is never taken for "nothing there".
TEST_F(CupsBackendTest, ATaggedHandOverIsFoundAgain) {
  LocalSpooler spooler;
  ASSERT_TRUE(spooler.ok());
  ScopedEnv server("CUPS_SERVER", spooler.socket());
  RigQueues local("kt-tag-", spooler.socket());
  const auto q = local.add("held");
  local.set_mode(q, "hold");  // the job stays in the spooler
  CupsSettings settings;
  settings.ipp.local_socket = spooler.socket();
  settings.ipp.port = static_cast<std::uint16_t>(closed_port());
  CupsBackend b(settings);

  auto r = request(q, 2);
  r.handover_tag = "k00c0ffee";
  const auto id = submit(b, r);
  auto found = b.find_handed_over_job(r);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, std::optional<HandedOverJob>(HandedOverJob{id, true}));

  r.copies = 3;  // three documents expected, two arrived
  EXPECT_EQ(*b.find_handed_over_job(r), std::optional<HandedOverJob>(HandedOverJob{id, false}));
  r.copies = 2;
  auto other = r;
  other.handover_tag = "k00beef";
  EXPECT_EQ(*b.find_handed_over_job(other), std::optional<HandedOverJob>());
  auto gone = r;
  gone.printer = q + "-missing";
  EXPECT_EQ(*b.find_handed_over_job(gone), std::optional<HandedOverJob>());
  auto untagged = r;
  untagged.handover_tag.reset();
  EXPECT_FALSE(b.find_handed_over_job(untagged));

  spooler.stop();
  EXPECT_FALSE(b.find_handed_over_job(r));
}

// A tagged hand-over that printed and completed is whole, whatever the spooler keeps of its
// files: one that keeps none counts no documents for it any more. A spooler that keeps no job
// history forgets it at once, so it cannot tell whether such a hand-over reached it (the engine
// never hands one over again on that silence).
TEST_F(CupsBackendTest, AHandOverThatPrintedIsWholeOrForgotten) {
  struct Case {
    const char* conf;
    bool listed_after;  // the spooler still lists the job once it completed
  } cases[] = {
      {"", true},
      {"PreserveJobFiles No", true},
      {"PreserveJobHistory No", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    LocalSpooler spooler(std::nullopt, c.conf);
    ASSERT_TRUE(spooler.ok());
    ScopedEnv server("CUPS_SERVER", spooler.socket());
    RigQueues local("kt-done-", spooler.socket());
    const auto q = local.add("q");
    CupsSettings settings;
    settings.ipp.local_socket = spooler.socket();
    settings.ipp.port = static_cast<std::uint16_t>(closed_port());
    CupsBackend b(settings);

    auto r = request(q, 2);
    r.handover_tag = "k00d0e";
    const auto id = submit(b, r);
    const auto gone_or_done = [&] {
      auto s = b.answered_job_state(q, id);
      return s && (s->is<JobState::Completed>() || s->is<JobState::NotFound>());
    };
    ASSERT_TRUE(eventually(gone_or_done));
    auto found = b.find_handed_over_job(r);
    ASSERT_TRUE(found) << found.error().text();
    if (c.listed_after) {
      EXPECT_EQ(*found, std::optional<HandedOverJob>(HandedOverJob{id, true}));
    } else {
      EXPECT_EQ(*found, std::optional<HandedOverJob>());
    }
  }
}

TEST_F(CupsBackendTest, QueryFollowsAJobThroughItsStates) {
  const auto q = queues_->add("q");
  auto b = backend();
  queues_->set_mode(q, "hold");
  const auto first = submit(b, request(q));
  // Printing, with the impression the back end reported.
  ASSERT_TRUE(reaches(b, q, first, JobState::Printing{1, std::nullopt}));
  const auto second = submit(b, request(q));
  EXPECT_EQ(state_of(b, q, second), JobState(JobState::Pending{}));
  queues_->set_mode(q, "ok");
  EXPECT_TRUE(reaches(b, q, first, JobState::Completed{}));
  EXPECT_TRUE(reaches(b, q, second, JobState::Completed{}));

  queues_->set_mode(q, "fail");
  const auto failed = submit(b, request(q));
  // CUPS 2.4 leaves "processing-to-stop-point" as the reason of a finished job.
  EXPECT_TRUE(reaches(b, q, failed, JobState::Aborted{"processing-to-stop-point"}));

  EXPECT_EQ(state_of(b, q, "2147483647"), JobState(JobState::NotFound{}));
  for (const char* bad : {"", "abc", "12 ", "99999999999"}) {
    auto r = b.query_job_state(q, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "bad job id");
  }
}

TEST_F(CupsBackendTest, QueryFallsBackToLpstatWhenIppFails) {
  const auto q = queues_->add("q");
  auto b = backend(closed_port());
  queues_->set_mode(q, "hold");
  const auto id = submit(b, request(q));
  ASSERT_TRUE(eventually([&] { return queues_->started(q, id); }));
  EXPECT_EQ(state_of(b, q, id), JobState(JobState::Pending{}));  // listed while not completed
  EXPECT_EQ(state_of(b, q, "+" + id), JobState(JobState::NotFound{}));  // the id text as passed
  queues_->set_mode(q, "ok");
  EXPECT_TRUE(reaches(b, q, id, JobState::NotFound{}));

  ScopedEnv path("PATH", "/nonexistent-kelvra");
  EXPECT_EQ(state_of(b, q, id), JobState(JobState::NotFound{}));
}

TEST_F(CupsBackendTest, CancelledJobLeavesTheQueue) {
  const auto q = queues_->add("q");
  auto b = backend();
  queues_->set_mode(q, "hold");
  const auto printing = submit(b, request(q));
  ASSERT_TRUE(eventually([&] { return queues_->started(q, printing); }));
  const auto pending = submit(b, request(q));

  for (const auto& id : {pending, printing}) {
    auto r = b.cancel_job(q, id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(state_of(b, q, id), JobState(JobState::Cancelled{}));
  }
  EXPECT_TRUE(queues_->documents(q, printing).empty());
  EXPECT_TRUE(queues_->documents(q, pending).empty());

  // The spooler refuses to cancel a finished job.
  auto again = b.cancel_job(q, printing);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cancel failed");
  auto bad = b.cancel_job(q, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad job id");
}

TEST_F(CupsBackendTest, CancelResetsLabelPrinters) {
  struct Case {
    std::string suffix, uri;
    std::optional<std::string> reset;
  } cases[] = {
      {"zpl", "kelvrarec://Zebra-ZPL/rig", "\r\n~JA\r\n"},
      {"epl", "kelvrarec://ZTC-GK420d/rig", "\r\n^@\r\n"},
      {"plain", "kelvrarec://HP/rig", std::nullopt},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto q = queues_->add(c.suffix, c.uri);
    queues_->set_mode(q, "hold-once");
    const auto id = submit(b, request(q));
    ASSERT_TRUE(eventually([&] { return queues_->started(q, id); }));
    ASSERT_TRUE(b.cancel_job(q, id));
    // A job sent afterwards prints after any reset job (the queue keeps its order).
    const auto later = submit(b, request(q));
    ASSERT_TRUE(reaches(b, q, later, JobState::Completed{}));
    const auto printed = queues_->printed_jobs(q);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), std::stoi(later));
    if (c.reset) {
      ASSERT_EQ(printed.size(), 2u);
      EXPECT_EQ(queues_->documents(q, std::to_string(printed.front())), std::vector<std::string>{*c.reset});
    } else {
      EXPECT_EQ(printed.size(), 1u);
    }
  }
}

TEST_F(CupsBackendTest, ListPrintersOnTheIppRoad) {
  const auto plain = queues_->add("plain");
  const auto inked = queues_->add("inked");
  const auto paused = queues_->add("paused");
  const auto empty = queues_->add("empty");
  auto b = backend();

  // Markers come from the back end while it prints.
  queues_->say(inked, {"ATTR: marker-names=Black,Cyan,Waste marker-levels=-1,50,101 "
                       "marker-colors=#000000,#00FFFF,none marker-types=toner,ink-cartridge,waste-toner"});
  const auto id = submit(b, request(inked));
  ASSERT_TRUE(reaches(b, inked, id, JobState::Completed{}));
  queues_->pause(paused);
  queues_->set_mode(empty, "stop media-empty-error");
  submit(b, request(empty));

  log::Capture capture;
  std::vector<Printer> printers;
  ASSERT_TRUE(eventually([&] {
    auto list = b.list_printers();
    EXPECT_TRUE(list);
    if (!list) return false;
    printers = *list;
    const auto* e = find(printers, empty);
    return e != nullptr && !e->alerts.empty();
  }));
  EXPECT_EQ(capture.count(log::Level::Warn, kTarget), 0u);

  const auto* p = find(printers, plain);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->model);  // a raw queue is "Local Raw Printer"
  EXPECT_FALSE(p->make);
  EXPECT_FALSE(p->driver_name);
  EXPECT_EQ(p->state, PrinterState::Idle);
  EXPECT_TRUE(p->alerts.empty());
  EXPECT_FALSE(p->supplies);
  EXPECT_FALSE(p->capabilities.max_copies);
  EXPECT_TRUE(p->capabilities.color.has_value());  // from printer-type at least

  const auto* i = find(printers, inked);
  ASSERT_NE(i, nullptr);
  ASSERT_TRUE(i->supplies);
  EXPECT_EQ(*i->supplies, (std::vector<Supply>{{"Cyan", "ink", "#00FFFF", 50}}));

  const auto* s = find(printers, paused);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, PrinterState::Stopped);
  EXPECT_EQ(s->alerts, (std::vector<PrinterAlert>{{"paused", AlertSeverity::Error}}));

  const auto* m = find(printers, empty);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, PrinterState::Printing);
  EXPECT_EQ(m->alerts, (std::vector<PrinterAlert>{{"paper_out", AlertSeverity::Error}}));

  // Cleared when the back end clears the reason.
  queues_->set_mode(empty, "ok");
  EXPECT_TRUE(eventually([&] {
    auto list = b.list_printers();
    const auto* e = list ? find(*list, empty) : nullptr;
    return e != nullptr && e->alerts.empty() && e->state == PrinterState::Idle;
  }));
}

// The back end keeps its connection to the spooler between checks; a spooler restart breaks
// it, and the next check opens a new one without a failure (no lpstat fallback), both on the
// local socket and on TCP. A local socket that is not there leaves TCP.
TEST_F(CupsBackendTest, KeptSpoolerConnectionsSurviveARestart) {
  const int port = free_port();
  LocalSpooler spooler(port);
  ASSERT_TRUE(spooler.ok());
  RigQueues local("kt-keep-", spooler.socket());
  const auto a = local.add("a");

  struct Road {
    const char* what;
    std::string socket;
    int port;
  } roads[] = {
      {"local socket", spooler.socket(), closed_port()},
      {"tcp", "", port},
      {"missing local socket", "/nonexistent-kelvra/cups.sock", port},
  };
  for (const auto& road : roads) {
    CupsSettings settings;
    settings.ipp.local_socket = road.socket;
    settings.ipp.port = static_cast<std::uint16_t>(road.port);
    CupsBackend b(settings);
    log::Capture capture;
    for (int round = 0; round < 2; ++round) {
      for (int check = 0; check < 2; ++check) {
        auto list = b.list_printers();
        ASSERT_TRUE(list) << road.what << ": " << list.error().text();
        ASSERT_EQ(list->size(), 1u) << road.what;
        EXPECT_EQ(list->front().name, a);
      }
      if (round == 0) {
        ASSERT_TRUE(spooler.restart()) << road.what;
      }
    }
    EXPECT_EQ(capture.count(log::Level::Warn, kTarget, "falling back to lpstat"), 0u) << road.what;
  }
}

// The fallback road, for real: a cupsd on its local socket only, so IPP to 127.0.0.1 fails
// while lpstat and lpoptions still reach it.
TEST_F(CupsBackendTest, ListPrintersFallsBackToLpstat) {
  LocalSpooler spooler;
  ASSERT_TRUE(spooler.ok());
  ScopedEnv server("CUPS_SERVER", spooler.socket());
  RigQueues local("kt-fallback-", spooler.socket());
  const auto a = local.add("a");
  const auto stopped = local.add("stopped");
  local.make_default(a);
  local.pause(stopped);

  const int port = closed_port();
  auto b = backend(port);
  log::Capture capture;
  auto list = b.list_printers();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(capture.count(log::Level::Warn, kTarget, "IPP query failed (Connection refused); falling back to lpstat"),
            1u);
  ASSERT_EQ(list->size(), 2u);

  Printer expected_a;
  expected_a.name = a;
  expected_a.model = "Local Raw Printer";  // as it stands on this road
  expected_a.make = "Local";
  expected_a.is_default = true;
  expected_a.state = PrinterState::Idle;
  EXPECT_EQ(*find(*list, a), expected_a);

  const auto* s = find(*list, stopped);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, PrinterState::Stopped);
  EXPECT_FALSE(s->is_default);
  // From the reason "paused" only: not accepting jobs adds nothing on this road.
  EXPECT_EQ(s->alerts, (std::vector<PrinterAlert>{{"paused", AlertSeverity::Error}}));
  EXPECT_FALSE(s->capabilities.color);
  EXPECT_TRUE(s->capabilities.papers.empty());
  EXPECT_FALSE(s->supplies);

  // A stopped spooler: lpstat of CUPS 2.4 answers "-e" with nothing and success, yet no
  // spooler answered; that is no empty list.
  spooler.stop();
  auto away = b.list_printers();
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(), "the spooler is not running");
  EXPECT_EQ(capture.count(log::Level::Warn, kTarget, "falling back to lpstat"), 2u);

  // Both roads failing: lpstat's own failure.
  kelvra_test::cups::FakeTools tools;
  tools.add("lpstat", "exit 1");
  {
    ScopedEnv path("PATH", tools.path());
    auto failed = b.list_printers();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "lpstat failed");
  }
  ScopedEnv path("PATH", "/nonexistent-kelvra");
  auto no_tool = b.list_printers();
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error().text(), "No such file or directory");
}

// resume_paused_printers changes every paused queue of a spooler, so it runs on one of its own.
TEST_F(CupsBackendTest, ResumePausedPrinters) {
  const int port = free_port();
  LocalSpooler spooler(port);
  ASSERT_TRUE(spooler.ok());
  ScopedEnv server("CUPS_SERVER", spooler.socket());
  RigQueues local("kt-resume-", spooler.socket());
  const auto running = local.add("running");
  const auto paused = local.add("paused");
  auto b = backend(port);

  // Nothing paused: no tool runs (there is none to run).
  {
    ScopedEnv path("PATH", "/nonexistent-kelvra");
    EXPECT_TRUE(b.resume_paused_printers());
  }
  local.pause(paused);
  {
    ScopedEnv path("PATH", "/nonexistent-kelvra");
    auto r = b.resume_paused_printers();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No such file or directory");
  }
  ASSERT_TRUE(b.resume_paused_printers());
  auto list = b.list_printers();
  ASSERT_TRUE(list);
  for (const auto& name : {running, paused}) {
    const auto* p = find(*list, name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, PrinterState::Idle) << name;
    EXPECT_TRUE(p->alerts.empty()) << name;
  }
  // It prints again.
  const auto id = submit(b, request(paused));
  EXPECT_TRUE(reaches(b, paused, id, JobState::Completed{}));
}

TEST_F(CupsBackendTest, ServiceNamesOnlyEverAddressAQueue) {
  auto b = backend();
  for (const std::string name : {"a b", "it's \"q\"", "x/y", "../z", "-h 127.0.0.1:1", "-E", "%2F"}) {
    SCOPED_TRACE(name);
    auto submitted = b.submit_job(request(name));
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().text().rfind("lp: ", 0), 0u);
    EXPECT_EQ(state_of(b, name, "1"), JobState(JobState::NotFound{}));
    EXPECT_FALSE(b.cancel_job(name, "1"));
  }
}

// A queue whose name begins with "-" is still addressed as that queue by every tool.
class DashQueueTest : public CupsBackendTest {
  std::string prefix() const override { return "-kt-"; }
};

TEST_F(DashQueueTest, SubmitFollowAndCancel) {
  const auto q = queues_->add("q");
  ASSERT_EQ(q.front(), '-');
  for (std::optional<int> port : {std::optional<int>(), std::optional<int>(closed_port())}) {
    auto b = backend(port);
    queues_->set_mode(q, "hold");
    const auto id = submit(b, request(q));
    ASSERT_TRUE(eventually([&] { return queues_->started(q, id); }));
    const JobState expected = port ? JobState(JobState::Pending{}) : JobState(JobState::Printing{1, std::nullopt});
    EXPECT_EQ(state_of(b, q, id), expected);
    ASSERT_TRUE(b.cancel_job(q, id));
    EXPECT_TRUE(reaches(b, q, id, port ? JobState(JobState::NotFound{}) : JobState(JobState::Cancelled{})));
    queues_->set_mode(q, "ok");
    const auto printed = submit(b, request(q));
    EXPECT_TRUE(reaches(b, q, printed, port ? JobState(JobState::NotFound{}) : JobState(JobState::Completed{})));
    EXPECT_TRUE(eventually([&] { return queues_->documents(q, printed) == std::vector<std::string>{document()}; }));
  }
}

}  // namespace
}  // namespace kelvra_core::printing::cups
