/*
 * Tests the final-report helpers: the JSON details built for each outcome, and which API errors
 * are retried and with what refusal code. It also tests finish_job and report_final_status against
 * JobFixture's fake API and journal file. finish_job is expected to journal a Done entry marked
 * unreported before sending anything. It then retries the status call in virtual time, marking the
 * entry reported on success or on a refusal. If every retry fails, the entry stays unreported.
 */
#include "kelvra/core/engine/final_report.hpp"

#include "job_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using api::ApiError;

// nlohmann's default object type keeps keys sorted, so each expected string lists keys
// alphabetically. Absent page counts are dumped as null rather than left out.
TEST(FinalReportDetails, KeysAreSortedAndValuesExact) {
  struct Case {
    json detail;
    std::string text;
  } cases[] = {
      {empty_detail(), "{}"},
      {error_detail(error_code::kCancelledByUser), R"({"error_code":"cancelled_by_user"})"},
      {error_detail(error_code::kAgentInterrupted), R"({"error_code":"agent_interrupted"})"},
      {error_detail(error_code::kPrinterNotFound, kPrinterNotFoundMessage),
       R"({"error_code":"printer_not_found","error_message":"Yazıcı bu bilgisayarda bulunamadı."})"},
      {error_detail(error_code::kFileInvalid, kFileInvalidMessage),
       R"({"error_code":"file_invalid","error_message":"Dosya geçerli bir PDF değil."})"},
      {spooler_error_detail(error_code::kPrinterError, "media-jam,door-open", "42"),
       R"({"error_code":"printer_error","error_message":"media-jam,door-open","os_job_id":"42"})"},
      {spooler_error_detail(error_code::kOsJobLost, "42"), R"({"error_code":"os_job_lost","os_job_id":"42"})"},
      {completed_detail("42"), R"({"os_job_id":"42"})"},
      {printing_detail("42", 3, std::nullopt), R"({"os_job_id":"42","pages_printed":3,"pages_total":null})"},
      {printing_detail("42", std::nullopt, std::nullopt),
       R"({"os_job_id":"42","pages_printed":null,"pages_total":null})"},
      {printing_detail("42", 1, 9), R"({"os_job_id":"42","pages_printed":1,"pages_total":9})"},
  };
  // Comparing dumped text checks key order, value types and nulls exactly, not just equality of
  // JSON values.
  for (const auto& c : cases) EXPECT_EQ(c.detail.dump(), c.text);
}

// Network errors, 5xx, 429 and 2xx answers that failed to decode are retried; other 4xx, 3xx and
// revoked are refusals. A network error's code is a fixed prefix followed by the error text.
TEST(FinalReportDetails, RetryableFailures) {
  struct Case {
    ApiError error;
    bool retry;
    std::string code;
  } cases[] = {
      {ApiError::Network{"timeout"}, true, "bağlantı hatası: timeout"},
      {ApiError::Http{429, "rate_limited", nullptr}, true, "rate_limited"},
      {ApiError::Http{500, "error", nullptr}, true, "error"},
      {ApiError::Http{503, "unavailable", nullptr}, true, "unavailable"},
      {ApiError::Http{499, "x", nullptr}, false, "x"},
      {ApiError::Http{404, "not_found", nullptr}, false, "not_found"},
      // A 2xx that did not decode is no answer from the service, not a refusal.
      {ApiError::Http{200, "decode: missing field `job`", nullptr}, true, "decode: missing field `job`"},
      {ApiError::Http{204, "decode: invalid type: null", nullptr}, true, "decode: invalid type: null"},
      {ApiError::Http{300, "error", nullptr}, false, "error"},
      {ApiError::Revoked{}, false, "revoked"},
  };
  for (const auto& c : cases) {
    // Streaming the error into the failure message identifies which case failed.
    EXPECT_EQ(is_retryable(c.error), c.retry) << c.error;
    EXPECT_EQ(refusal_code(c.error), c.code) << c.error;
  }
}

// Scripts the status answers, runs finish_job for job "j" to completion, and returns the virtual
// seconds at which each status attempt started.
class FinalReport : public JobFixture {
 public:
  // Journals an unreported Done entry and reports it; the times of the report's attempts.
  std::vector<double> report(std::vector<StatusAnswer> answers) {
    script_status(std::move(answers));
    f.rt.run(finish_job(task(), make_job("j"), "completed", completed_detail("7")));
    return times("status");
  }
};

TEST_F(FinalReport, FinishJournalsDoneWithTheDetailBeforeReporting) {
  // Only the first status call fails; later calls get the default acknowledgement.
  script_status({util::Err(FakeAgentApi::http(500))});
  // Stop after the first failure: the entry must already be Done and unreported by then.
  f.rt.spawn(finish_job(task(), make_job("j"), "failed", error_detail(error_code::kFileCorrupt)));
  f.rt.run_for(1s);
  auto j = journal_on_disk();
  ASSERT_EQ(j.entries().count("j"), 1u);
  EXPECT_EQ(j.entries().at("j").phase, (Phase{Phase::Done{"failed", false}}));
  EXPECT_EQ(j.entries().at("j").detail, error_detail(error_code::kFileCorrupt));
  EXPECT_EQ(j.entries().at("j").claim_token, "tok-j");
  EXPECT_EQ(j.entries().at("j").printer, "Office");
  f.rt.run_for(10s);
  EXPECT_TRUE(reported_on_disk("j"));
  // The detail is sent unchanged on both attempts: the failure at 0 s and the success at 2 s.
  EXPECT_EQ(sent(), (std::vector<Sent>{{"j", "failed", error_detail(error_code::kFileCorrupt)},
                                       {"j", "failed", error_detail(error_code::kFileCorrupt)}}));
  EXPECT_EQ(f.api->calls("status")[0].args["claim_token"], "tok-j");
}

TEST_F(FinalReport, FiveNetworkFailuresTakeThirtySecondsAndStayUnreported) {
  auto net = util::Err(FakeAgentApi::network());
  // The gaps between attempts grow by 2 s each (2, 4, 6, 8), giving starts at 0, 2, 6, 12 and 20.
  // The run ends at 30 s, 10 s after the fifth attempt, and the entry stays unreported.
  EXPECT_EQ(report({net, net, net, net, net}), (std::vector<double>{0, 2, 6, 12, 20}));
  EXPECT_EQ(now(), 30);
  EXPECT_EQ(phase_on_disk("j"), (Phase{Phase::Done{"completed", false}}));
}

TEST_F(FinalReport, TransientFailuresThenSuccessMarkReported) {
  auto busy = util::Err(FakeAgentApi::http(503, "unavailable"));
  auto limited = util::Err(FakeAgentApi::http(429, "rate_limited"));
  // Two retryable failures at 0 and 2 s, then the default success at 6 s marks the entry reported.
  EXPECT_EQ(report({busy, limited}), (std::vector<double>{0, 2, 6}));
  EXPECT_TRUE(reported_on_disk("j"));
}

TEST_F(FinalReport, AnUnreadableAnswerIsRetriedAndNotMarkedReported) {
  // A 200 whose body failed to decode is retried on the same schedule as a network failure and
  // never counts as delivered.
  auto unreadable = util::Err(FakeAgentApi::http(200, "decode: EOF while parsing a value"));
  EXPECT_EQ(report({unreadable, unreadable, unreadable, unreadable, unreadable}),
            (std::vector<double>{0, 2, 6, 12, 20}));
  EXPECT_EQ(phase_on_disk("j"), (Phase{Phase::Done{"completed", false}}));
}

TEST_F(FinalReport, ARetryStopsWhenAnotherSenderSettledTheReport) {
  auto net = util::Err(FakeAgentApi::network());
  script_status({net, net, net, net, net});
  f.rt.spawn(finish_job(task(), make_job("j"), "completed", completed_detail("7")));
  f.rt.run_for(1s);
  // Meanwhile the heartbeat or a reconciliation got it through.
  journal("j", Phase::Done{"completed", true}, completed_detail("7"));
  f.rt.run_for(60s);
  EXPECT_EQ(times("status"), (std::vector<double>{0}));
  EXPECT_TRUE(reported_on_disk("j"));
}

TEST_F(FinalReport, ARefusalIsMarkedReportedAtOnceAndLogged) {
  // A 404 refusal is attempted once, is marked reported at once, is logged at info level, and does
  // not raise the revoke signal.
  EXPECT_EQ(report({util::Err(FakeAgentApi::http(404, "job_not_found"))}), (std::vector<double>{0}));
  EXPECT_TRUE(reported_on_disk("j"));
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine", "final report for j not accepted: job_not_found"),
            1u);
  EXPECT_FALSE(engine().signals().revoke_notify.has_permit());
}

TEST_F(FinalReport, RevokedIsARefusalThatWakesTheEngine) {
  // Revoked is also attempted once and marked reported, but it leaves a permit on revoke_notify
  // for the engine.
  EXPECT_EQ(report({util::Err(FakeAgentApi::revoked())}), (std::vector<double>{0}));
  EXPECT_TRUE(reported_on_disk("j"));
  EXPECT_TRUE(engine().signals().revoke_notify.has_permit());
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine", "final report for j not accepted: revoked"), 1u);
}

TEST_F(FinalReport, ReportOfAnUnknownEntryStillSucceeds) {
  // With no journal entry for "ghost", the report is still sent once and no entry is created.
  f.rt.run(report_final_status(task(), "ghost", "tok", "uncertain", error_detail(error_code::kAgentStateLost)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{"ghost", "uncertain", error_detail(error_code::kAgentStateLost)}}));
  EXPECT_TRUE(journal_on_disk().entries().empty());
}

}  // namespace
}  // namespace kelvra_core::engine::testing
