/*
 * Tests the job task in two parts. The first covers pure helpers: the spool path, the file digest,
 * the document checks and the print request. The second drives whole job lives through
 * run_job_task on a virtual runtime, with a scripted fake service and a fake spooler. Each life
 * test reads back three things: the service calls the fake recorded, with their virtual times; the
 * journal on disk; and the log capture. JobLife builds the engine over a backend that can peek at
 * or break the journal when lp is called. Most tests end with expect_tidied, which holds whatever
 * the outcome.
 */
#include "kelvra/core/engine/job_task.hpp"

#include <openssl/sha.h>

#include <cstdint>
#include <fstream>
#include <set>

#include "kelvra/core/engine/claiming.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/heartbeat.hpp"
#include "kelvra/core/engine/reconcile.hpp"
#include "kelvra/core/engine/watch.hpp"
#include "job_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using api::ApiError;
using printing::JobState;

// Reference digest for the tests: OpenSSL's one-shot SHA256 over the whole buffer, then hex_lower.
// The engine's chunked digest must match it.
std::string sha256_hex(std::string_view data) {
  Sha256Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return hex_lower(d);
}

// ---- pure helpers --------------------------------------------------------------------

TEST(JobDocument, SpoolPathKeepsTheFileInsideTheFolder) {
  // Characters such as '.', '/', space and 'é' are dropped from the id and '-' is kept, so no id
  // can climb out of the folder. An id of only "/" leaves "job-.pdf".
  EXPECT_EQ(spool_path("/spool/acc", "ab-12"), std::filesystem::path("/spool/acc/job-ab-12.pdf"));
  EXPECT_EQ(spool_path("/spool/acc", "../../etc/x y.é"), std::filesystem::path("/spool/acc/job-etcxy.pdf"));
  EXPECT_EQ(spool_path("/spool/acc", "/"), std::filesystem::path("/spool/acc/job-.pdf"));
}

TEST(JobDocument, HexLowerAndChunkedDigest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  kelvra_test::TempDir tmp;
  // Larger than one read chunk and not a multiple of it.
  std::string big(2 * (1 << 20) + 12345, '\0');
  // The bytes vary with their position, so a chunk that is dropped or read twice changes the
  // digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const auto path = tmp / "big.pdf";
  std::ofstream(path, std::ios::binary) << big;
  // summarize_file gives the size, the SHA-256 and the first five bytes. A missing file gives an
  // empty result instead of failing the test.
  auto file = api::summarize_file(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(hex_lower(file->sha256), sha256_hex(big));
  EXPECT_EQ(file->size, big.size());
  EXPECT_EQ(file->head, big.substr(0, 5));
  EXPECT_FALSE(api::summarize_file(tmp / "missing"));
}

// What the download works out, from the bytes in whatever pieces they arrive.
api::DownloadedFile arrived(std::string_view content, size_t piece = 3) {
  // Feeds the digest in pieces of `piece` bytes, the last one possibly shorter. With 14 bytes and
  // pieces of 4 that is 4, 4, 4, 2.
  api::DocumentDigest digest;
  for (size_t at = 0; at < content.size(); at += piece) {
    digest.add(content.data() + at, std::min(piece, content.size() - at));
  }
  return *digest.finish();
}

TEST(JobDocument, Checks) {
  using Kind = DocumentCheck::Kind;
  // 14 bytes: the eight of "%PDF-1.7", a newline and "hello".
  const std::string pdf = "%PDF-1.7\nhello";
  const std::string digest = sha256_hex(pdf);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The rules the cases pin down. The content must begin with the exact, case-sensitive "%PDF-",
  // so the 4-byte "%PDF" is invalid and "%PDF-" alone is enough. A declared size of 0 is not
  // checked. The digest is compared without regard to case. A wrong or shortened digest is
  // Corrupt. Size and header are checked before the digest, so a bad size or header is Invalid
  // even when the digest is also wrong.
  struct Case {
    const char* what;
    std::string content;
    std::optional<uint64_t> size;
    std::optional<std::string> sha;
    Kind kind;
  } cases[] = {
      {"plain pdf", pdf, std::nullopt, std::nullopt, Kind::Ok},
      {"four bytes", "%PDF", std::nullopt, std::nullopt, Kind::Invalid},
      {"exactly the header", "%PDF-", std::nullopt, std::nullopt, Kind::Ok},
      {"empty", "", std::nullopt, std::nullopt, Kind::Invalid},
      {"not a pdf", "<html>", std::nullopt, std::nullopt, Kind::Invalid},
      {"lower-case header", "%pdf-1.4", std::nullopt, std::nullopt, Kind::Invalid},
      {"size matches", pdf, pdf.size(), std::nullopt, Kind::Ok},
      {"size differs", pdf, pdf.size() + 1, std::nullopt, Kind::Invalid},
      {"size zero is not checked", pdf, 0, std::nullopt, Kind::Ok},
      {"digest matches", pdf, pdf.size(), digest, Kind::Ok},
      {"upper-case digest matches", pdf, std::nullopt, upper, Kind::Ok},
      {"digest differs", pdf, std::nullopt, sha256_hex("other"), Kind::Corrupt},
      {"digest too short", pdf, std::nullopt, digest.substr(1), Kind::Corrupt},
      {"size checked before digest", pdf, 3, sha256_hex("other"), Kind::Invalid},
      {"header checked before digest", "<html>", std::nullopt, sha256_hex("other"), Kind::Invalid},
  };
  for (const auto& c : cases) {
    // Each case is checked with pieces of 1, 4 and 1000 bytes. 1000 exceeds every content, so the
    // whole file arrives as one piece. The outcome must not depend on how the download split the
    // bytes.
    for (size_t piece : {size_t{1}, size_t{4}, size_t{1000}}) {
      EXPECT_EQ(check_document(arrived(c.content, piece), c.size, c.sha).kind, c.kind) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(JobDocument, PrintRequestFromTheJob) {
  using printing::ColorMode;
  using printing::Sides;
  // Copies of 0 become 1 and copies are capped at 999. Colour takes only the exact "color" or
  // "mono". Duplex takes only the three listed values. Paper needs a numeric width and height, and
  // keeps its name only when it is a string. Anything else falls back to the printer's default or
  // to no value.
  struct Case {
    uint32_t copies;
    json options;
    uint32_t want_copies;
    ColorMode color;
    std::optional<Sides> sides;
    std::optional<printing::Paper> paper;
  } cases[] = {
      {0, json::object(), 1, ColorMode::PrinterDefault, std::nullopt, std::nullopt},
      {5000, json::object(), 999, ColorMode::PrinterDefault, std::nullopt, std::nullopt},
      {999, {{"color", "color"}}, 999, ColorMode::Color, std::nullopt, std::nullopt},
      {3, {{"color", "mono"}, {"duplex", "one_sided"}}, 3, ColorMode::Monochrome, Sides::OneSided, std::nullopt},
      {1, {{"color", "Color"}, {"duplex", "two_sided_long"}}, 1, ColorMode::PrinterDefault, Sides::TwoSidedLongEdge,
       std::nullopt},
      {1, {{"duplex", "two_sided_short"}}, 1, ColorMode::PrinterDefault, Sides::TwoSidedShortEdge, std::nullopt},
      {1, {{"duplex", "long"}}, 1, ColorMode::PrinterDefault, std::nullopt, std::nullopt},
      {1, {{"paper", {{"width_mm", 210}, {"height_mm", 297.5}, {"name", "A4"}}}}, 1, ColorMode::PrinterDefault,
       std::nullopt, printing::Paper{"A4", 210, 297.5}},
      {1, {{"paper", {{"width_mm", 100.25}, {"height_mm", 150}, {"name", 5}}}}, 1, ColorMode::PrinterDefault,
       std::nullopt, printing::Paper{std::nullopt, 100.25, 150}},
      {1, {{"paper", {{"width_mm", 100}}}}, 1, ColorMode::PrinterDefault, std::nullopt, std::nullopt},
      {1, {{"paper", {{"width_mm", "100"}, {"height_mm", 150}}}}, 1, ColorMode::PrinterDefault, std::nullopt,
       std::nullopt},
      {1, {{"paper", "A4"}}, 1, ColorMode::PrinterDefault, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every options object here parses; values the request cannot use are dropped while it is
    // built, not refused at parsing.
    auto options = api::job_options_from_json(c.options);
    ASSERT_TRUE(options) << c.options;
    auto r = build_print_request("/spool/job-1.pdf", "Office", c.copies, *options);
    EXPECT_EQ(r.printer, "Office");
    EXPECT_EQ(r.path, std::filesystem::path("/spool/job-1.pdf"));
    // The spooler title is the fixed "Kelvra" in every case, not the job's own title.
    EXPECT_EQ(r.title, "Kelvra");
    EXPECT_EQ(r.copies, c.want_copies) << c.options;
    EXPECT_EQ(r.color, c.color) << c.options;
    EXPECT_EQ(r.sides, c.sides) << c.options;
    EXPECT_EQ(r.paper, c.paper) << c.options;
  }
}

// ---- one job's life ------------------------------------------------------------------

// Notes the journal's phase of the job at the moment the spooler is handed the document.
class JournalPeekingBackend : public FakePrintBackend {
 public:
  explicit JournalPeekingBackend(std::filesystem::path journal) : journal_(std::move(journal)) {}
  printing::PrintResult<std::string> submit_job(const printing::PrintRequest& request) override {
    // Replaces the journal file with a folder, so every later journal write fails, while lp itself
    // still goes through.
    if (break_journal) {
      // From here on the journal cannot be written: its path is a folder.
      std::filesystem::remove(journal_);
      std::filesystem::create_directories(journal_ / "blocker");
      return FakePrintBackend::submit_job(request);
    }
    auto j = journal_load(journal_);
    phase_at_submit.reset();
    // Keeps the phase of the last entry in key order. With one job journalled, as in the test that
    // reads it, this is that job's phase.
    for (const auto& [id, e] : j.entries()) phase_at_submit = e.phase;
    // Reads the file at the moment lp gets its path, which proves the whole document is on disk
    // before the hand-over.
    document_at_submit = read_file(request.path);
    return FakePrintBackend::submit_job(request);
  }
  std::optional<Phase> phase_at_submit;
  std::string document_at_submit;
  bool break_journal = false;

 private:
  std::filesystem::path journal_;
};

class JobLife : public JobFixture {
 public:
  // The peeking backend is put in place before make_engine, so the engine is built with it. Every
  // download serves kDocument until a test scripts something else.
  JobLife() {
    peeking = std::make_shared<JournalPeekingBackend>(f.journal_file());
    f.backend = peeking;
    f.backend->set_printers({make_printer("Office"), make_printer("Label")});
    f.make_engine();
    serve_document(std::string(kDocument));
  }

  static constexpr std::string_view kDocument = "%PDF-1.4 a small test document";

  void run_job(api::ClaimedJob j) { f.rt.run(run_job_task(f.engine, std::move(j))); }

  // Every job task ends by tidying up, whatever its outcome.
  void expect_tidied(const std::string& id) {
    // The spool copy of the document is deleted, the board no longer holds the job, its cancel
    // request is cleared, the status shows no active row, and a claim permit is left so claiming
    // wakes for a new job.
    EXPECT_FALSE(std::filesystem::exists(spool_path(engine().tools().temp_dir, id)));
    EXPECT_FALSE(f.is_active(id));
    EXPECT_FALSE(f.is_cancel_requested(id));
    EXPECT_TRUE(f.status().active_jobs.empty());
    EXPECT_TRUE(engine().signals().claim_notify.try_take_permit());
  }

  // The log is read by whoever keeps the machine, in English: no line carries the Turkish
  // display text of a service error.
  void expect_log_in_english() {
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("bağlantı"), std::string::npos) << e.message;
  }

  std::shared_ptr<JournalPeekingBackend> peeking;
};

TEST_F(JobLife, PrintsAndReportsInOrder) {
  // Spooler job "1" is the first hand-over the fake accepts. Its states are answered in this order
  // as the task polls them.
  f.backend->script_states("1", {JobState(JobState::Pending{}), JobState(JobState::Printing{1, std::nullopt}),
                                 JobState(JobState::Completed{})});
  auto j = make_job("job-1");
  j.copies = 2;
  // The declared size and digest match the served document, so both checks run and pass.
  j.file_size = kDocument.size();
  j.file_sha256 = sha256_hex(kDocument);
  run_job(j);

  ASSERT_EQ(f.backend->submitted().size(), 1u);
  // Submitting is already journalled when lp runs. If the agent stopped during the hand-over, the
  // journal would hold Submitting, which ResumesByTheJournal reports "uncertain" instead of
  // printing again.
  EXPECT_EQ(peeking->phase_at_submit, Phase{Phase::Submitting{}});
  EXPECT_EQ(peeking->document_at_submit, kDocument);
  EXPECT_EQ(f.backend->submitted()[0].copies, 2u);
  EXPECT_EQ(f.backend->submitted()[0].printer, "Office");
  EXPECT_EQ(f.backend->submitted()[0].title, "Kelvra");
  // Pending sends no report of its own. Only the move to printing, with the copy count, and the
  // completion are reported after the consent.
  EXPECT_EQ(sent(), (std::vector<Sent>{{"job-1", "sending", json::object()},
                                       {"job-1", "printing", printing_detail("1", 1, std::nullopt)},
                                       {"job-1", "completed", completed_detail("1")}}));
  EXPECT_EQ(f.api->calls("status")[0].args["claim_token"], "tok-job-1");
  EXPECT_EQ(f.api->calls("download_file")[0].args["url"], "https://files.test/job-1");
  EXPECT_EQ(f.api->calls("download_file")[0].args["destination"], spool_path(engine().tools().temp_dir, "job-1").string());
  EXPECT_EQ(f.api->download_pool, engine().tools().blocking);  // the document's flush runs there, off the runtime
  auto entry = journal_on_disk().entries().at("job-1");
  // Once the final report is accepted the entry is marked reported, and the spooler's detail stays
  // with it.
  EXPECT_EQ(entry.phase, (Phase{Phase::Done{"completed", true}}));
  EXPECT_EQ(entry.detail, completed_detail("1"));
  expect_tidied("job-1");
  EXPECT_FALSE(f.status().last_error);
}

// A task for a job already on the board returns at once: no service call, no journal file, no
// claim permit given back, and the board keeps the job.
TEST_F(JobLife, AJobAlreadyRunningIsLeftAlone) {
  (void)engine().board().try_start("job-1");
  run_job(make_job("job-1"));
  EXPECT_TRUE(f.api->calls().empty());
  EXPECT_TRUE(f.is_active("job-1"));
  EXPECT_FALSE(engine().signals().claim_notify.has_permit());
  EXPECT_FALSE(std::filesystem::exists(f.journal_file()));
}

// Each early end sends one final report, downloads nothing, submits nothing and leaves a reported
// Done entry. Cancels count both from the claim's flag and from a request already on the board.
TEST_F(JobLife, EarlyEndsBeforeAnyDownload) {
  struct Case {
    const char* what;
    std::function<void(api::ClaimedJob&, JobLife&)> setup;
    std::string status;
    json detail;
  } cases[] = {
      {"cancel flag on the claim", [](api::ClaimedJob& j, JobLife&) { j.cancel_requested = true; }, "cancelled",
       error_detail(error_code::kCancelledByUser)},
      {"cancel request already seen", [](api::ClaimedJob& j, JobLife& t) { t.engine().board().request_cancel(j.id); },
       "cancelled", error_detail(error_code::kCancelledByUser)},
      {"unknown printer", [](api::ClaimedJob& j, JobLife&) { j.printer_system_name = "Gone"; }, "failed",
       error_detail(error_code::kPrinterNotFound, kPrinterNotFoundMessage)},
      {"no printer name", [](api::ClaimedJob& j, JobLife&) { j.printer_system_name.reset(); }, "failed",
       error_detail(error_code::kPrinterNotFound, kPrinterNotFoundMessage)},
      {"no download address", [](api::ClaimedJob& j, JobLife&) { j.download_url.reset(); }, "failed",
       error_detail(error_code::kFileExpired)},
  };
  // A fresh id for each case keeps the journal entries and recorded calls of the cases apart.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = make_job("early-" + std::to_string(n++));
    f.backend->set_printers({make_printer("Office")});
    c.setup(j, *this);
    // Clearing the recorded calls makes sent() show only this case's reports.
    f.api->clear_calls();
    run_job(j);
    EXPECT_EQ(f.api->count("download_file"), 0u);
    EXPECT_EQ(sent(), (std::vector<Sent>{{j.id, c.status, c.detail}}));
    EXPECT_EQ(journal_on_disk().entries().at(j.id).phase, (Phase{Phase::Done{c.status, true}}));
    EXPECT_TRUE(f.backend->submitted().empty());
    expect_tidied(j.id);
  }
}

TEST_F(JobLife, AMissingPrinterIsLookedForAgainBeforeTheJobFails) {
  // A spooler that restarts lists nothing, or cannot be asked, for a few seconds.
  using Listing = printing::PrintResult<std::vector<printing::Printer>>;
  const Listing none = std::vector<printing::Printer>{};
  const Listing other = std::vector<printing::Printer>{make_printer("Lab")};
  const Listing refused = util::Err(printing::PrintError("Connection refused"));
  const Listing office = std::vector<printing::Printer>{make_printer("Office")};
  // Listings come at 0, 4, 12 and 28 s; the pause doubles from 4 s up to 16 s and then stays
  // there. A listing that answers without the printer uses up one of four looks; a failed listing
  // uses none. Example, "spooler away between the looks": none at 0 (look 1), refused at 4, Lab
  // only at 12 (look 2), refused at 28, none at 44 (look 3), none at 60 (look 4), so the job fails
  // at 60 after 6 calls.
  struct Case {
    const char* what;
    std::vector<Listing> listings;  // then: no printer at all
    int list_calls;
    std::vector<std::string> statuses;
    double final_at;
  } cases[] = {
      {"listed at once", {office}, 1, {"sending", "completed"}, 0},
      {"back after an empty list", {none, office}, 2, {"sending", "completed"}, 4},
      {"back after two failed listings", {refused, refused, office}, 3, {"sending", "completed"}, 12},
      {"back at the last look", {none, none, other, office}, 4, {"sending", "completed"}, 28},
      {"never back", {none, none, other, none}, 4, {"failed"}, 28},
      // A failed listing says nothing of the printer: the spooler is away, and no look is used.
      {"spooler away, then back", {none, refused, other, office}, 4, {"sending", "completed"}, 28},
      {"spooler away between the looks", {none, refused, other, refused, none}, 6, {"failed"}, 60},
      {"listings keep failing, then the printer is there", {refused, refused, refused, refused, office}, 5,
       {"sending", "completed"}, 44},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = "look-" + std::to_string(n++);
    f.backend->set_printers({});
    f.backend->script_listings(c.listings);
    f.backend->script_states(std::to_string(n), {JobState(JobState::Completed{})});
    // list_calls counts across cases, so only the difference belongs to this job.
    const int calls_before = f.backend->list_calls();
    const double start = now();
    f.api->clear_calls();
    run_job(make_job(id));
    EXPECT_EQ(f.backend->list_calls() - calls_before, c.list_calls);
    EXPECT_EQ(statuses(id), c.statuses);
    const auto finals = times("status", c.statuses.back());
    ASSERT_EQ(finals.size(), 1u);
    if (c.statuses.back() == "failed") {
      // A failure comes exactly when the fourth look is used up, and nothing is downloaded before
      // it.
      EXPECT_EQ(finals[0] - start, c.final_at);
      EXPECT_EQ(sent(id).back().detail, error_detail(error_code::kPrinterNotFound, kPrinterNotFoundMessage));
      EXPECT_EQ(f.api->count("download_file"), 0u);
    } else {
      // On success the download starts as soon as the listing that shows the printer returns.
      EXPECT_EQ(times("download_file")[0] - start, c.final_at);
    }
    expect_tidied(id);
  }
}

// A spooler that stays away is waited for as long as a frozen one, then the job goes back to the
// service (a later claim prints it), never "failed" for a printer that may well be there.
TEST_F(JobLife, AJobWaitsForASpoolerThatIsAwayThenGoesBack) {
  // Every listing fails, as while the spooler is away.
  f.backend->fail_listing("lpstat: Scheduler is not running.");
  const double start = now();
  run_job(make_job("away-1"));
  // No status is sent: the job is released to the service, not reported "failed".
  EXPECT_TRUE(statuses("away-1").empty());
  ASSERT_EQ(f.api->calls("release").size(), 1u);
  const auto release = f.api->calls("release")[0].args;
  EXPECT_EQ(release["reason"], "spooler_unavailable: lpstat: Scheduler is not running.");
  const double given_back = times("release")[0] - start;
  // The spooler must be away for at least 15 minutes before the job is released. The upper bound
  // leaves room for the last 16 s pause.
  EXPECT_GE(given_back, 15 * 60);
  EXPECT_LT(given_back, 15 * 60 + 17);
  // A released job leaves no journal entry, so nothing is left to settle.
  EXPECT_FALSE(f.entry("away-1"));
  EXPECT_EQ(f.api->count("download_file"), 0u);
  // One warning for the whole wait, not one for each failed listing.
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine", "job away-1: the spooler does not list"), 1u);
  expect_tidied("away-1");
}

// The pauses between the looks keep their deadlines: other jobs' cancels wake them early, and
// each such wake-up only shortens nothing.
TEST_F(JobLife, OtherJobsCancelsDoNotUseUpTheLooksForAPrinter) {
  f.backend->set_printers({});
  const double start = now();
  // Cancels for other jobs at 0.5 to 13 s wake the pauses early, yet the listings keep their
  // schedule: still four looks and a failure at 28 s.
  for (double t : {0.5, 0.6, 0.7, 5.0, 13.0}) {
    at(start + t, [this, t] { engine().board().request_cancel("other-" + std::to_string(t)); });
  }
  const int calls_before = f.backend->list_calls();
  run_job(make_job("patient-1"));
  EXPECT_EQ(f.backend->list_calls() - calls_before, 4);
  ASSERT_EQ(times("status", "failed").size(), 1u);
  EXPECT_EQ(times("status", "failed")[0] - start, 28);
  expect_tidied("patient-1");
}

// A cancel request while a missing printer is looked for again ends the job "cancelled" at
// once, as at every other step before the spooler, not "failed" once the looks are over.
TEST_F(JobLife, ACancelWhileAMissingPrinterIsLookedForEndsTheJobCancelled) {
  // A cancel at 1 s falls in the first pause, after the listing at 0; one at 20 s falls in the
  // pause after the listings at 0, 4 and 12. The job ends "cancelled" at that very moment and is
  // never downloaded.
  struct Case {
    const char* what;
    double cancel_at;
    int list_calls;
  } cases[] = {
      {"during the first pause", 1, 1},
      {"during the last pause", 20, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = "gone-" + std::to_string(n++);
    f.backend->set_printers({});
    f.api->clear_calls();
    const int calls_before = f.backend->list_calls();
    const double start = now();
    at(start + c.cancel_at, [this, id] { engine().board().request_cancel(id); });
    run_job(make_job(id));
    EXPECT_EQ(sent(id), (std::vector<Sent>{{id, "cancelled", error_detail(error_code::kCancelledByUser)}}));
    ASSERT_EQ(times("status", "cancelled").size(), 1u);
    EXPECT_EQ(times("status", "cancelled")[0] - start, c.cancel_at);  // at once, not after the pause
    EXPECT_EQ(f.backend->list_calls() - calls_before, c.list_calls);
    EXPECT_EQ(f.api->count("download_file"), 0u);
    expect_tidied(id);
  }
}

TEST_F(JobLife, APrinterWithAnEmptyNameMatchesAJobWithoutOne) {
  // A job with no printer name matches a printer listed with an empty name and is handed over to
  // "".
  f.backend->set_printers({make_printer("")});
  f.backend->script_states("1", {JobState(JobState::Completed{})});
  auto j = make_job("job-1");
  j.printer_system_name.reset();
  run_job(j);
  ASSERT_EQ(f.backend->submitted().size(), 1u);
  EXPECT_EQ(f.backend->submitted()[0].printer, "");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending", "completed"}));
}

TEST_F(JobLife, FourFailedDownloadsReleaseTheJob) {
  // The first four downloads fail, so every attempt fails and the job is released after the
  // fourth.
  serve_document(std::string(kDocument), std::vector<api::ApiError>(4, FakeAgentApi::network("cut")));
  auto fresh = make_job("job-1");
  fresh.download_url = "https://files.test/fresh";
  auto without_url = make_job("job-1");
  without_url.download_url.reset();
  // Between attempts the task asks the service for the job again. The first answer brings a new
  // address, the second none, and later ones are a revoked error.
  f.api->on_download = in_order<api::ApiResult<api::ClaimedJob>>(
      {fresh, without_url}, [](const json&) { return api::ApiResult<api::ClaimedJob>(util::Err(FakeAgentApi::revoked())); });

  run_job(make_job("job-1"));

  // Download attempts come at 0, 4, 12 and 28 s, with pauses of 4, 8 and 16 s.
  EXPECT_EQ(times("download_file"), (std::vector<double>{0, 4, 12, 28}));
  std::vector<std::string> urls;
  for (const auto& c : f.api->calls("download_file")) urls.push_back(c.args["url"]);
  // An answer without an address keeps the one in use.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://files.test/job-1", "https://files.test/fresh",
                                            "https://files.test/fresh", "https://files.test/fresh"}));
  // One re-download before each of the three retries.
  EXPECT_EQ(f.api->count("download"), 3u);
  auto releases = f.api->calls("release");
  ASSERT_EQ(releases.size(), 1u);
  // The release reason is "download_failed: " followed by the error's display text. No status is
  // sent and no journal entry is left.
  EXPECT_EQ(releases[0].args["reason"], "download_failed: bağlantı hatası: cut");
  EXPECT_EQ(releases[0].args["claim_token"], "tok-job-1");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(journal_on_disk().entries().empty());
  EXPECT_FALSE(engine().signals().revoke_notify.has_permit()) << "a revoked re-download does not stop the engine";
  EXPECT_EQ(f.status().last_error, "download failed: bağlantı hatası: cut");
  // Attempts 1 to 3 each log a retry warning. The fourth failure is logged once more as the job's
  // final download failure.
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine", "download attempt "), 3u);
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine", "download attempt 3 failed: Network(\"cut\")"), 1u);
  // The last error holds the shown text, the log its English form.
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine", "job job-1: download failed: Network(\"cut\")"), 1u);
  expect_log_in_english();
  expect_tidied("job-1");
}

TEST_F(JobLife, ASecondDownloadSucceeds) {
  // One 403 followed by a good download: the job is retried and prints normally.
  serve_document(std::string(kDocument), {FakeAgentApi::http(403, "expired")});
  f.backend->script_states("1", {JobState(JobState::Completed{})});
  run_job(make_job("job-1"));
  EXPECT_EQ(f.api->count("download_file"), 2u);
  EXPECT_EQ(f.backend->submitted().size(), 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending", "completed"}));
}

// Each bad document is reported "failed" before the spooler is reached. A 4-byte file and a size
// mismatch are "invalid", with a message; a digest mismatch is "corrupt", without one.
TEST_F(JobLife, BadFilesFail) {
  struct Case {
    std::string document;
    std::optional<uint64_t> size;
    std::optional<std::string> sha;
    json detail;
  } cases[] = {
      {"%PDF", std::nullopt, std::nullopt, error_detail(error_code::kFileInvalid, kFileInvalidMessage)},
      {"%PDF-1.4 x", 3, std::nullopt, error_detail(error_code::kFileInvalid, kFileInvalidMessage)},
      {"%PDF-1.4 x", std::nullopt, sha256_hex("else"), error_detail(error_code::kFileCorrupt)},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto j = make_job("bad-" + std::to_string(n++));
    j.file_size = c.size;
    j.file_sha256 = c.sha;
    // serve_document replaces the served answers, so each case downloads its own content.
    serve_document(c.document);
    f.api->clear_calls();
    run_job(j);
    EXPECT_EQ(sent(), (std::vector<Sent>{{j.id, "failed", c.detail}}));
    EXPECT_TRUE(f.backend->submitted().empty());
    expect_tidied(j.id);
  }
}

// Four 503 answers to "sending" and then acceptance: the attempts come at 0, 2, 6, 12 and 20 s,
// with pauses of 2, 4, 6 and 8 s, and the fifth leads to printing.
TEST_F(JobLife, ConfirmRetriesTransientFailures) {
  auto busy = util::Err(FakeAgentApi::http(503, "unavailable"));
  script_status({busy, busy, busy, busy});
  f.backend->script_states("1", {JobState(JobState::Completed{})});
  run_job(make_job("job-1"));
  EXPECT_EQ(times("status", "sending"), (std::vector<double>{0, 2, 6, 12, 20}));
  EXPECT_EQ(f.backend->submitted().size(), 1u);
}

// Five network failures to "sending": the task gives up after the fifth without releasing the job
// or printing.
TEST_F(JobLife, ConfirmGivenUpLeavesTheClaimForReconciliation) {
  auto net = util::Err(FakeAgentApi::network("down"));
  script_status({net, net, net, net, net});
  run_job(make_job("job-1"));
  EXPECT_EQ(times("status", "sending"), (std::vector<double>{0, 2, 6, 12, 20}));
  // Time stops at the fifth attempt; there is no pause after the last one.
  EXPECT_EQ(now(), 20);
  EXPECT_TRUE(f.backend->submitted().empty());
  // The entry stays Claimed on disk, for reconciliation to settle with the service.
  EXPECT_EQ(phase_on_disk("job-1"), Phase{Phase::Claimed{}});
  EXPECT_EQ(f.status().last_error, "could not confirm with server, not printing: bağlantı hatası: down");
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine",
                       "job job-1: could not confirm with server, not printing: Network(\"down\")"), 1u);
  expect_log_in_english();
  EXPECT_EQ(f.api->count("release"), 0u);
  expect_tidied("job-1");
}

// A 409 "job_not_claimed" or a revoked device, answering "sending", means the job belongs
// elsewhere. The task stops without printing, drops its journal entry, logs at info and sets no
// last error. Only revoked leaves a revoke permit.
TEST_F(JobLife, ConfirmRefusedMeansTheJobIsNoLongerOurs) {
  struct Case {
    api::ApiError error;
    std::string logged;
    bool revoke;
  } cases[] = {
      {FakeAgentApi::http(409, "job_not_claimed"), "job r0 no longer ours: job_not_claimed", false},
      {FakeAgentApi::revoked(), "job r1 no longer ours: revoked", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto j = make_job("r" + std::to_string(n++));
    f.api->clear_calls();
    script_status({util::Err(c.error)});
    run_job(j);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"sending"}));
    EXPECT_TRUE(f.backend->submitted().empty());
    EXPECT_EQ(journal_on_disk().entries().count(j.id), 0u);
    EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine", c.logged), 1u);
    // try_take_permit consumes the permit, so the next case starts without it.
    EXPECT_EQ(engine().signals().revoke_notify.try_take_permit(), c.revoke);
    EXPECT_FALSE(f.status().last_error);
  }
}

TEST_F(JobLife, CancelAtTheConsentStopsBeforeTheSpooler) {
  // Flagged in the service's answer to "sending".
  script_status({api::JobAck{"sending", true}});
  run_job(make_job("a"));
  // Requested while the document was downloading.
  f.api->on_download_file = [this](const json& a) {
    engine().board().request_cancel("b");
    std::ofstream(a["destination"].get<std::string>(), std::ios::binary) << kDocument;
    return api::ApiStatus(util::Unit{});
  };
  run_job(make_job("b"));
  for (const char* id : {"a", "b"}) {
    // Both jobs end "cancelled" right after the consent, and neither reaches lp.
    EXPECT_EQ(statuses(id), (std::vector<std::string>{"sending", "cancelled"})) << id;
    EXPECT_EQ(journal_on_disk().entries().at(id).detail, error_detail(error_code::kCancelledByUser)) << id;
  }
  EXPECT_TRUE(f.backend->submitted().empty());
}

TEST_F(JobLife, SpoolerRefusalFails) {
  // lp fails with a refusal text. The job is reported "failed" with spooler_rejected, and the
  // detail carries lp's own text.
  f.backend->script_submit(util::Err(printing::PrintError("lp: printer is disabled")));
  run_job(make_job("job-1"));
  EXPECT_EQ(sent(), (std::vector<Sent>{{"job-1", "sending", json::object()},
                                       {"job-1", "failed",
                                        error_detail(error_code::kSpoolerRejected, "lp: printer is disabled")}}));
  EXPECT_EQ(journal_on_disk().entries().at("job-1").phase, (Phase{Phase::Done{"failed", true}}));
  expect_tidied("job-1");
}

// After every failed lp the spooler is asked at once (again after 4, 8 and 16 s while it does
// not answer) for the job that hand-over left: a whole one is taken on, a part is cancelled
// and the job handed over again. With nothing left, lp's failure counts only in what it
// proves: stopped before it sent anything, the job goes again (a refusal fails it); any other
// failure may have printed in a spooler that keeps no job history: "uncertain", never twice.
TEST_F(JobLife, FailedHandOvers) {
  using printing::HandedOverJob;
  using Found = FakePrintBackend::Found;
  using Kind = printing::PrintError::Kind;
  // Builds a failed lp result of the given kind. The kind, not the text, decides what the task
  // does next; "lp: Success" is still a failure of unknown kind.
  const auto lp_error = [](std::string text, Kind kind) {
    return printing::PrintResult<std::string>(util::Err(printing::PrintError(std::move(text), kind)));
  };
  const auto restarting = lp_error("lp: Error - The printer or class does not exist.", Kind::SpoolerAway);
  const auto success = lp_error("lp: Success", Kind::Unknown);
  const auto broken_pipe = lp_error("lp: Broken pipe", Kind::Unknown);
  const Found away = util::Err(printing::PrintError("connect: Connection refused"));
  const Found none = std::optional<HandedOverJob>();
  const Found whole = std::optional<HandedOverJob>(HandedOverJob{"5", true});
  const Found part = std::optional<HandedOverJob>(HandedOverJob{"6", false});
  // Answered means lp was refused: the job fails at once. Unfinished or Unknown with nothing kept
  // ends "uncertain", because the job may have printed. SpoolerAway with nothing kept is handed
  // over again. A whole kept job is followed under its spooler id; a part kept is cancelled and
  // handed over again. Even a refusal is looked for once. final_at counts from the first
  // "sending", e.g. 4 s from a part kept to the completion of the second hand-over.
  struct Case {
    const char* what;
    std::vector<printing::PrintResult<std::string>> submits;  // then: accepted
    std::vector<Found> looks;                                 // then: none
    std::string status;
    json detail;
    std::size_t handovers;
    std::size_t looked;
    std::vector<std::string> cancelled;  // spooler jobs
    double final_at;                     // seconds after the consent to print
  } cases[] = {
      {"refused", {lp_error("lp: Destination \"Office\" is not accepting jobs.", Kind::Answered)}, {}, "failed",
       error_detail(error_code::kSpoolerRejected, "lp: Destination \"Office\" is not accepting jobs."), 1, 1, {}, 0},
      {"cut off at its time limit", {lp_error("lp did not finish in time", Kind::Unfinished)}, {}, "uncertain",
       error_detail(error_code::kAgentInterrupted), 1, 1, {}, 0},
      {"cut off, the whole job kept", {lp_error("lp did not finish in time", Kind::Unfinished)}, {whole}, "completed",
       completed_detail("5"), 1, 1, {}, 0},
      {"lp: Success, the whole job kept", {success}, {whole}, "completed", completed_detail("5"), 1, 1, {}, 0},
      {"lp: Success, nothing kept", {success}, {none}, "uncertain", error_detail(error_code::kAgentInterrupted), 1, 1,
       {}, 0},
      // A spooler without job history forgets a job that printed: never handed over again.
      {"lp: Broken pipe, nothing kept", {broken_pipe}, {none}, "uncertain", error_detail(error_code::kAgentInterrupted),
       1, 1, {}, 0},
      {"lp: Bad file descriptor, a part kept", {lp_error("lp: Bad file descriptor", Kind::Unknown)}, {part},
       "completed", completed_detail("1"), 2, 1, {"6"}, 4},
      {"unknown failure, the spooler away and then holding nothing", {success}, {away, none}, "uncertain",
       error_detail(error_code::kAgentInterrupted), 1, 2, {}, 4},
      {"restart, nothing kept", {restarting}, {none}, "completed", completed_detail("1"), 2, 1, {}, 4},
      {"restart, back after 12 s", {restarting}, {away, none}, "completed", completed_detail("1"), 2, 2, {}, 12},
      {"restart, the whole job kept", {broken_pipe}, {whole}, "completed", completed_detail("5"), 1, 1, {}, 0},
      {"restart, a part kept", {broken_pipe}, {part}, "completed", completed_detail("1"), 2, 1, {"6"}, 4},
      {"spooler never back", {restarting}, {away, away, away, away}, "uncertain",
       error_detail(error_code::kAgentInterrupted), 1, 4, {}, 28},
      {"lp keeps failing while the spooler answers", {restarting, restarting, restarting, restarting}, {}, "failed",
       error_detail(error_code::kSpoolerRejected, "lp: Error - The printer or class does not exist."), 4, 4, {}, 28},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = std::make_shared<FakePrintBackend>();
    backend->set_printers({make_printer("Office")});
    for (const auto& s : c.submits) backend->script_submit(s);
    // Looks beyond the scripted ones find nothing. Hand-overs beyond the scripted failures are
    // accepted.
    backend->script_handed_over(c.looks);
    // "1" is the id of the first accepted hand-over and "5" that of a whole job found by a look.
    // Both complete at once.
    for (const char* os_id : {"1", "5"}) backend->script_states(os_id, {JobState(JobState::Completed{})});
    f.backend = backend;
    // A new backend needs a new engine, built after the backend is set.
    f.make_engine();
    f.api->clear_calls();
    const auto id = "handover-" + std::to_string(n++);
    run_job(make_job(id));

    ASSERT_EQ(sent(id).size(), 2u);
    EXPECT_EQ(sent(id).back(), (Sent{id, c.status, c.detail}));
    EXPECT_EQ(backend->submitted().size(), c.handovers);
    EXPECT_EQ(backend->looked_for().size(), c.looked);
    std::set<std::string> tags;
    for (const auto& r : backend->submitted()) {
      ASSERT_TRUE(r.handover_tag);
      tags.insert(*r.handover_tag);
    }
    // Every hand-over carries a tag of its own, and each look searches by one of those tags.
    EXPECT_EQ(tags.size(), c.handovers) << "every hand-over has a tag of its own";
    for (const auto& looked : backend->looked_for()) EXPECT_EQ(tags.count(looked), 1u) << looked;
    std::vector<std::string> cancelled;
    for (const auto& [printer, os_id] : backend->cancelled()) cancelled.push_back(os_id);
    EXPECT_EQ(cancelled, c.cancelled);
    ASSERT_EQ(times("status", c.status).size(), 1u);
    const double consent = times("status", "sending")[0];
    EXPECT_EQ(times("status", c.status)[0] - consent, c.final_at);
    EXPECT_EQ(journal_on_disk().entries().at(id).phase, (Phase{Phase::Done{c.status, true}}));
    // Scripted failures beyond the hand-overs are never used. With one failure and two hand-overs,
    // as when a part is kept, one warning is expected.
    const std::size_t failed_lps = c.submits.size() < c.handovers ? c.submits.size() : c.handovers;
    std::size_t warned = 0;
    for (const auto& e : logs.events()) {
      if (e.level == util::log::Level::Warn && e.message.starts_with("job " + id + ": lp")) ++warned;
    }
    EXPECT_EQ(warned, failed_lps) << "one warning for every failed lp, with what was decided";
    expect_tidied(id);
  }
}

TEST_F(JobLife, UnwritableJournalGivesTheJobBackAndStopsClaimingUntilAWriteSucceeds) {
  // The journal path is a folder, so the claim's first journal write fails.
  std::filesystem::create_directories(f.journal_file() / "blocker");
  run_job(make_job("job-1"));
  // The only service call is the release, with reason "journal_write_failed: …". Nothing is
  // reported or printed.
  EXPECT_EQ(f.api->ops(), (std::vector<std::string>{"release"}));
  const auto release = f.api->calls("release")[0].args;
  EXPECT_EQ(release["claim_token"], "tok-job-1");
  EXPECT_TRUE(release["reason"].get<std::string>().starts_with("journal_write_failed: ")) << release;
  EXPECT_TRUE(f.backend->submitted().empty());
  EXPECT_FALSE(f.entry("job-1"));  // given back: nothing left to settle
  // The job was given back, so no reconciliation is owed.
  EXPECT_FALSE(engine().signals().reconciliation_owed());
  ASSERT_TRUE(f.status().last_error);
  expect_tidied("job-1");

  // No claims while the journal stays unwritable, not even from a heartbeat's queued jobs.
  f.api->claimable.push_back(make_job("job-2"));
  f.api->on_heartbeat = [](const json&) { return FakeAgentApi::R<api::HeartbeatReply>(api::HeartbeatReply{1, {}}); };
  // Neither a claim round nor a heartbeat that reports a queued job claims while the journal
  // cannot be written.
  f.rt.run(claim_jobs(f.engine));
  f.rt.run(heartbeat_tick(f.engine));
  EXPECT_EQ(f.api->count("claim"), 0u);

  // The heartbeat tick tries a write; once one succeeds, claiming goes on.
  std::filesystem::remove_all(f.journal_file());
  // With the folder gone, the heartbeat tick's journal write succeeds, which clears the flag and
  // lets it claim job-2.
  f.rt.run(heartbeat_tick(f.engine));
  EXPECT_FALSE(engine().journal().unwritable());
  EXPECT_TRUE(f.api->claimable.empty());  // job-2 was claimed
}

// The printer listing runs on the pool beside the claim's journal write. Its answer counts only
// after that write and the early cancel check, as if it had been asked after them, whichever
// of the two finishes first: each failure ends the job as it did with the steps one by one.
TEST_F(JobLife, OutcomesKeepTheirOrderWhenThePrinterCheckRunsBesideTheJournalWrite) {
  // The printer listing and the claim's journal write run side by side on the pool. A journal
  // failure wins over a cancel, and a cancel wins over any listing answer. Each case is run with a
  // listing that returns before the write and one that returns 40 ms after it, and both must give
  // the same outcome.
  enum class Listing { Found, Missing, Fails };
  struct Case {
    const char* what;
    bool journal_fails;
    bool cancel;
    Listing listing;
    std::vector<std::string> ops;  // the service calls, in order
    std::vector<std::string> statuses;
    std::optional<Phase> phase;  // of the entry in memory afterwards
    bool error;                  // the job ended with an error (the engine's last error)
  } cases[] = {
      {"journal fails, printer missing", true, false, Listing::Missing, {"release"}, {}, std::nullopt, true},
      {"journal fails, listing fails", true, false, Listing::Fails, {"release"}, {}, std::nullopt, true},
      {"journal fails, cancel asked", true, true, Listing::Found, {"release"}, {}, std::nullopt, true},
      {"cancel asked, printer missing", false, true, Listing::Missing, {"status"}, {"cancelled"},
       Phase{Phase::Done{"cancelled", true}}, false},
      {"printer missing", false, false, Listing::Missing, {"status"}, {"failed"}, Phase{Phase::Done{"failed", true}},
       false},
      // The spooler is away: waited for, then the job goes back.
      {"listing fails", false, false, Listing::Fails, {"release"}, {}, std::nullopt, true},
      {"printer found", false, false, Listing::Found, {"download_file", "status", "status"}, {"sending", "completed"},
       Phase{Phase::Done{"completed", true}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A listing that returns before the journal write, and one that returns well after it.
    for (auto delay : {0ms, 40ms}) {
      auto j = make_job("order-" + std::to_string(n++));
      SCOPED_TRACE(std::string(c.what) + ", listing takes " + std::to_string(delay.count()) + " ms, " + j.id);
      f.api->clear_calls();
      // Cleared so that each run's last error is its own.
      engine().board().clear_last_error();
      // The blocker makes this run's claim write fail. It is removed again at the end of the run.
      if (c.journal_fails) std::filesystem::create_directories(f.journal_file() / "blocker");
      j.cancel_requested = c.cancel;
      if (c.listing == Listing::Fails) {
        f.backend->fail_listing("lpstat: boom");
      } else {
        f.backend->set_printers({make_printer(c.listing == Listing::Found ? "Office" : "Label")});
      }
      f.backend->set_listing_delay(delay);
      // Scripts completion for the spooler id the next accepted hand-over gets, counted from the
      // hand-overs so far.
      f.backend->script_states(std::to_string(f.backend->submitted().size() + 1), {JobState(JobState::Completed{})});
      const int listed_before = f.backend->list_calls();

      run_job(j);

      EXPECT_EQ(f.api->ops(), c.ops);
      EXPECT_EQ(statuses(), c.statuses);
      auto entry = f.entry(j.id);
      EXPECT_EQ(entry ? std::optional<Phase>(entry->phase) : std::nullopt, c.phase);
      EXPECT_EQ(f.status().last_error.has_value(), c.error);
      // The listing was asked in every case, even where its answer no longer counted; where it
      // counted and found no printer, it was asked again three times before the job failed;
      // where it failed, again until the spooler had been away for 15 minutes.
      const bool looked_again = !c.journal_fails && !c.cancel && c.listing != Listing::Found;
      // A missing printer gives four looks. A failing listing is asked at 0, 4, 12 and 28 s and
      // then every 16 s until one lands past 15 minutes: the 59th, at 28 + 16 × 55 = 908 s.
      const int listings = !looked_again ? 1 : c.listing == Listing::Missing ? 4 : 59;
      EXPECT_EQ(f.backend->list_calls() - listed_before, listings);
      if (c.journal_fails) {
        EXPECT_TRUE(f.api->calls("release")[0].args["reason"].get<std::string>().starts_with("journal_write_failed: "));
        EXPECT_TRUE(engine().journal().unwritable());
        // Makes the journal writable again for the next run.
        std::filesystem::remove_all(f.journal_file());
      } else if (c.statuses.empty()) {
        EXPECT_TRUE(f.api->calls("release")[0].args["reason"].get<std::string>().starts_with("spooler_unavailable: "));
      } else if (c.statuses[0] == "failed") {
        EXPECT_EQ(sent()[0].detail, error_detail(error_code::kPrinterNotFound, kPrinterNotFoundMessage));
      } else if (c.statuses[0] == "cancelled") {
        EXPECT_EQ(sent()[0].detail, error_detail(error_code::kCancelledByUser));
      }
      expect_tidied(j.id);
    }
  }
}

// The hand-off journals Submitting right before the spooler is called: when that write fails,
// the spooler is never called, and the job goes back to the service as when its claim could not
// be journalled. No Submitting entry is left behind, which a reconciliation would report
// "uncertain" though the job never reached the spooler.
TEST_F(JobLife, AnUnwritableJournalBeforeTheSpoolerKeepsTheJobFromIt) {
  // The journal turns unwritable as "sending" is accepted, so the write of Submitting fails before
  // lp.
  f.api->on_status = [this](const json& a) {
    std::filesystem::remove(f.journal_file());
    std::filesystem::create_directories(f.journal_file() / "blocker");
    return StatusAnswer(api::JobAck{a["status"].get<std::string>(), false});
  };
  run_job(make_job("job-1"));
  EXPECT_TRUE(f.backend->submitted().empty());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending"}));
  // The failed Submitting write leaves no entry even in memory, and the job is released with the
  // same reason as a failed claim write.
  EXPECT_EQ(f.entry("job-1"), std::nullopt);  // not even in memory
  EXPECT_EQ(phase_on_disk("job-1"), std::nullopt);
  ASSERT_EQ(f.api->count("release"), 1u);
  const auto release = f.api->calls("release")[0].args;
  EXPECT_EQ(release["claim_token"], "tok-job-1");
  EXPECT_TRUE(release["reason"].get<std::string>().starts_with("journal_write_failed: ")) << release;
  EXPECT_TRUE(engine().journal().unwritable());  // no claims until a write succeeds
  EXPECT_FALSE(engine().signals().reconciliation_owed());
  EXPECT_TRUE(f.status().last_error);
  expect_tidied("job-1");

  // The next reconciliation finds nothing of it to report.
  std::filesystem::remove_all(f.journal_file());
  // The service still lists job-1 as queued, but with no journal entry reconciliation has nothing
  // of it to report.
  f.api->on_inflight = [](const json&) {
    return FakeAgentApi::R<std::vector<api::InflightJob>>(std::vector<api::InflightJob>{inflight("job-1", "queued", std::nullopt)});
  };
  f.api->clear_calls();
  f.rt.run(reconcile_with_server(f.engine));
  EXPECT_EQ(f.api->count("status"), 0u);
}

// Takes the journal lock as the spooler accepts the job, as another job's rewrite might.
class LockTakingBackend : public FakePrintBackend {
 public:
  // Takes the journal lock and keeps it in `held` until the test releases it.
  printing::PrintResult<std::string> submit_job(const printing::PrintRequest& request) override {
    held = journal->try_hold();
    return FakePrintBackend::submit_job(request);
  }
  JournalStore* journal = nullptr;
  JournalStore::Hold held;
};

// The spooler's id is journalled in the same pool job when the lock is free; when another
// writer holds it, the task journals the id in the lock's turn and goes on from there.
TEST_F(JobLife, TheSpoolerIdWaitsForTheJournalLockWhenAnotherWriterHoldsIt) {
  auto holding = std::make_shared<LockTakingBackend>();
  holding->set_printers({make_printer("Office")});
  holding->script_states("1", {JobState(JobState::Completed{})});
  f.backend = holding;
  f.make_engine();
  holding->journal = &engine().journal();
  bool ended = false;
  f.rt.spawn([](std::shared_ptr<Engine> e, api::ClaimedJob j, bool& ended) -> boost::asio::awaitable<void> {
    co_await run_job_task(std::move(e), std::move(j));
    ended = true;
  }(f.engine, make_job("job-1"), ended));
  // poll runs what is ready without moving virtual time. The task is left waiting for the lock
  // after lp, with Submitting on disk and no poll of the spooler job.
  f.rt.poll();
  ASSERT_EQ(holding->submitted().size(), 1u);
  ASSERT_TRUE(holding->held.owns());
  EXPECT_FALSE(ended);
  EXPECT_EQ(phase_on_disk("job-1"), Phase{Phase::Submitting{}});
  EXPECT_EQ(holding->query_calls(), 0) << "the spooler job is not followed before its id is journalled";

  // With the lock free, the task journals the spooler id, then follows the job to completion and
  // reports it.
  holding->held.release();
  EXPECT_TRUE(f.rt.run_until([&] { return ended; }, 1h));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending", "completed"}));
  EXPECT_TRUE(reported_on_disk("job-1"));
  expect_tidied("job-1");
}

TEST_F(JobLife, AFailedJournalWriteAfterTheSpoolerOwesAReconciliation) {
  // The write of Submitted after lp fails. The entry stays Submitted{"1"} in memory only, and a
  // reconciliation is owed. The journal is not marked unwritable, so claiming goes on.
  peeking->break_journal = true;
  run_job(make_job("job-1"));
  EXPECT_EQ(f.backend->submitted().size(), 1u);
  EXPECT_EQ(f.entry("job-1")->phase, (Phase{Phase::Submitted{"1"}}));  // in memory
  EXPECT_TRUE(engine().signals().reconciliation_owed());
  EXPECT_FALSE(engine().journal().unwritable());  // only a claim's first write stops claiming
}

TEST_F(JobLife, AJobThatEndsWithoutEntryOwesNoReconciliation) {
  // Four failed downloads release the job before any entry is left, so no reconciliation is owed.
  serve_document("", {FakeAgentApi::network(), FakeAgentApi::network(), FakeAgentApi::network(),
                      FakeAgentApi::network()});
  run_job(make_job("job-1"));
  EXPECT_EQ(f.api->count("release"), 1u);
  EXPECT_FALSE(engine().signals().reconciliation_owed());
}

TEST_F(JobLife, AnUnreadableAnswerToSendingIsRetriedNotTakenAsARefusal) {
  // A 2xx whose body was cut off or came from a proxy: the service may never have seen it.
  auto unreadable = util::Err(FakeAgentApi::http(200, "decode: EOF while parsing a value"));
  script_status({unreadable, unreadable, unreadable, unreadable, unreadable});
  run_job(make_job("job-1"));
  EXPECT_EQ(times("status", "sending"), (std::vector<double>{0, 2, 6, 12, 20}));
  EXPECT_TRUE(f.backend->submitted().empty());
  EXPECT_EQ(phase_on_disk("job-1"), Phase{Phase::Claimed{}});  // left for reconciliation
  EXPECT_TRUE(engine().signals().reconciliation_owed());
  expect_tidied("job-1");
}

// Bytes this thread has written with write(2) and its kin, from /proc/thread-self/io.
std::uint64_t bytes_written_by_this_thread() {
  // Linux procfs: wchar is the count of bytes this thread has passed to write calls.
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/thread-self/io";
  return 0;
}

TEST_F(JobLife, JournalRewritesRunOffTheRuntimeThread) {
  // A large journal, so that its rewrite stands out from anything else the thread writes.
  journal("big", Phase::Claimed{}, json{{"note", std::string(512 * 1024, 'x')}});
  const std::uint64_t before = bytes_written_by_this_thread();
  f.rt.run(engine().journal().record_phase(make_job("job-1"), Phase::Claimed{}, empty_detail()));
  f.rt.run(engine().journal().mark_reported("job-1"));
  f.rt.run(engine().journal().remove("job-1"));
  // Three rewrites (record, mark, remove) add less than 64 KiB on this thread, so none of them ran
  // here.
  EXPECT_LT(bytes_written_by_this_thread() - before, 64u * 1024);  // the runtime runs on this thread
  // Only "big" remains once job-1 is removed.
  EXPECT_EQ(journal_on_disk().entries().size(), 1u);
}

// A stopped engine's job task ends at its next wait without another step and leaves its journal
// entry as it stands, for the account's next run to take over: whatever the job waits for (a
// queue that stays stopped would otherwise hold it, and with it the next run, for ever).
TEST_F(JobLife, AStoppedEngineEndsItsJobTaskAtTheNextWait) {
  // Each case stops the engine at 1 s, while the job waits. The task must end at that moment,
  // leave its entry as it stands, release nothing and cancel nothing in the spooler.
  struct Case {
    const char* what;
    std::function<void(JobLife&)> setup;
    std::optional<Phase> phase;        // of the entry afterwards, on disk
    std::vector<std::string> statuses;  // sent before the stop
  } cases[] = {
      {"watching a stopped queue",
       [](JobLife& t) { t.f.backend->script_states("1", {JobState(JobState::Pending{})}); },
       Phase{Phase::Submitted{"1"}}, {"sending"}},
      {"looking for a missing printer", [](JobLife& t) { t.f.backend->set_printers({}); }, Phase{Phase::Claimed{}}, {}},
      {"between download attempts",
       [](JobLife& t) { t.serve_document("", std::vector<api::ApiError>(4, FakeAgentApi::network())); },
       Phase{Phase::Claimed{}}, {}},
      {"between confirm attempts",
       [](JobLife& t) { t.script_status(std::vector<StatusAnswer>(5, util::Err(FakeAgentApi::http(503)))); },
       Phase{Phase::Claimed{}}, {"sending"}},
      {"between final report attempts",
       [](JobLife& t) {
         t.f.backend->script_states("1", {JobState(JobState::Completed{})});
         t.script_status({StatusAnswer(api::JobAck{"sending", false}), util::Err(FakeAgentApi::http(503))});
       },
       Phase{Phase::Done{"completed", false}}, {"sending", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.backend = std::make_shared<FakePrintBackend>();
    f.backend->set_printers({make_printer("Office")});
    f.make_engine();
    // Each case starts from an empty journal on disk.
    std::filesystem::remove(f.journal_file());
    f.api->clear_calls();
    serve_document(std::string(kDocument));
    // Resets the status answers to plain acceptance, since a case may script its own.
    script_status({});
    c.setup(*this);
    const double start = now();
    at(start + 1, [this] { engine().signals().stop(); });
    bool ended = false;
    f.rt.spawn([](std::shared_ptr<Engine> e, bool& ended) -> boost::asio::awaitable<void> {
      co_await run_job_task(std::move(e), make_job("job-1"));
      ended = true;
    }(f.engine, ended));
    ASSERT_TRUE(f.rt.run_until([&] { return ended; }, 120s));
    // Exactly 1 s: the stop wakes the wait at once.
    EXPECT_EQ(now() - start, 1);  // at the stop, not at the end of the wait
    EXPECT_EQ(statuses(), c.statuses);
    EXPECT_EQ(phase_on_disk("job-1"), c.phase);
    EXPECT_EQ(f.api->count("release"), 0u);
    EXPECT_TRUE(f.backend->cancelled().empty());
    EXPECT_FALSE(f.is_active("job-1"));
  }

  // A job task started after the stop does nothing at all.
  f.make_engine();
  engine().signals().stop();
  f.api->clear_calls();
  run_job(make_job("job-2"));
  EXPECT_TRUE(f.api->calls().empty());
  EXPECT_EQ(f.entry("job-2"), std::nullopt);
}

// Each job resumes by its journalled phase. Submitting is reported "uncertain" without a second
// hand-over. Done sends only its pending report, and its stored detail ends empty, as sent.
// Submitted follows spooler job 77. Claimed runs the whole life.
TEST_F(JobLife, ResumesByTheJournal) {
  journal("sub", Phase::Submitting{});
  journal("done", Phase::Done{"failed", false}, error_detail(error_code::kFileCorrupt));
  journal("watch", Phase::Submitted{"77"});
  journal("claimed", Phase::Claimed{});
  f.backend->script_states("77", {JobState(JobState::Completed{})});
  f.backend->script_states("1", {JobState(JobState::Completed{})});
  for (const char* id : {"sub", "done", "watch", "claimed"}) run_job(make_job(id));

  EXPECT_EQ(sent("sub"), (std::vector<Sent>{{"sub", "uncertain", error_detail(error_code::kAgentInterrupted)}}));
  EXPECT_EQ(sent("done"), (std::vector<Sent>{{"done", "failed", json::object()}}));
  EXPECT_EQ(sent("watch"), (std::vector<Sent>{{"watch", "completed", completed_detail("77")}}));
  EXPECT_EQ(sent("claimed"), (std::vector<Sent>{{"claimed", "sending", json::object()},
                                                {"claimed", "completed", completed_detail("1")}}));
  ASSERT_EQ(f.backend->submitted().size(), 1u) << "only the job that never reached the spooler prints";
  EXPECT_EQ(f.api->count("download_file"), 1u);
  auto j = journal_on_disk();
  for (const char* id : {"sub", "done", "watch", "claimed"}) EXPECT_TRUE(reported_on_disk(id)) << id;
  EXPECT_EQ(j.entries().at("done").detail, json::object());
}

TEST_F(JobLife, ActiveRowFollowsThePhases) {
  std::vector<ActiveJob> rows;
  // A copy of the fixture's receiver, so this watcher sees every change on its own.
  auto rx = *f.status_rx;
  f.rt.spawn([](util::WatchReceiver<EngineStatus> rx, std::vector<ActiveJob>& out) -> boost::asio::awaitable<void> {
    while (co_await rx.changed()) {
      auto now = rx.borrow().active_jobs;
      // Records each distinct first active row; an empty list is recorded as a default row.
      ActiveJob row = now.empty() ? ActiveJob{} : now[0];
      if (out.empty() || !(out.back() == row)) out.push_back(row);
    }
  }(rx, rows));
  f.backend->script_states("1", {JobState(JobState::Pending{}), JobState(JobState::Printing{}),
                                 JobState(JobState::Pending{}), JobState(JobState::Completed{})});
  auto j = make_job("job-1");
  j.title = "Rapor";
  run_job(j);
  auto row = [](std::string phase) { return ActiveJob{"job-1", "Office", std::move(phase), "Rapor"}; };
  // Downloading shows "transferring", and each Pending poll shows "sending" again. The empty row
  // at the end shows the job leaving the active list.
  EXPECT_EQ(rows, (std::vector<ActiveJob>{row("transferring"), row("sending"), row("printing"), row("sending"),
                                          ActiveJob{}}));
}

}  // namespace
}  // namespace kelvra_core::engine::testing
