// The heartbeat: cancel ids, pending final reports, claiming on queued jobs, last error.
#include <gtest/gtest.h>

#include "kelvra/core/engine/heartbeat.hpp"
#include "engine_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using Ops = std::vector<std::string>;

// Wraps a successful heartbeat answer. The tests expect one claim when the first value is above
// zero and none at zero. The second value lists job ids the service wants cancelled.
FakeAgentApi::R<api::HeartbeatReply> reply(std::uint64_t queued, std::vector<std::string> cancels = {}) {
  return FakeAgentApi::R<api::HeartbeatReply>(api::HeartbeatReply{queued, std::move(cancels)});
}

// One tick sends exactly one heartbeat call, and its body is the engine's device description
// turned into JSON.
TEST(Heartbeat, SendsTheDeviceDescription) {
  EngineFixture f;
  f.make_engine();
  f.rt.run(heartbeat_tick(f.engine));
  ASSERT_EQ(f.api->count("heartbeat"), 1u);
  EXPECT_EQ(f.api->calls()[0].args, api::device_info_to_json(f.engine->tools().device));
}

// Runs the same tick with 0 and with 3 queued jobs. Only the claim count may differ between the
// two runs.
TEST(Heartbeat, CancelIdsPendingReportsAndClaiming) {
  for (std::uint64_t queued : {0u, 3u}) {
    SCOPED_TRACE(queued);
    EngineFixture f;
    // Only Done entries not yet reported are sent again: c-reported is already reported and
    // d-claimed is not Done, so neither is sent.
    f.make_engine({}, {journal_entry("b-done", Phase::Done{"failed", false}, {{"error_code", "file_corrupt"}}),
                       journal_entry("a-done", Phase::Done{"completed", false}, {{"os_job_id", "12"}}),
                       journal_entry("c-reported", Phase::Done{"completed", true}),
                       journal_entry("d-claimed", Phase::Claimed{})});
    f.api->on_heartbeat = [queued](const nlohmann::json&) { return reply(queued, {"x1", "x2"}); };
    f.rt.run(heartbeat_tick(f.engine));

    EXPECT_TRUE(f.is_cancel_requested("x1"));
    EXPECT_TRUE(f.is_cancel_requested("x2"));
    const auto reports = f.api->calls("status");
    // Journal order is key order: a-done goes before b-done, although b-done was journalled first.
    ASSERT_EQ(reports.size(), 2u);  // journal order
    EXPECT_EQ(reports[0].args, (nlohmann::json{{"job_id", "a-done"},
                                               {"claim_token", "tok-a-done"},
                                               {"status", "completed"},
                                               {"detail", {{"os_job_id", "12"}}}}));
    EXPECT_EQ(reports[1].args["job_id"], "b-done");
    EXPECT_EQ(reports[1].args["detail"], (nlohmann::json{{"error_code", "file_corrupt"}}));
    // Each resent report marks its entry reported and keeps its status.
    EXPECT_EQ(f.entry("a-done")->phase, (Phase{Phase::Done{"completed", true}}));
    EXPECT_EQ(f.entry("b-done")->phase, (Phase{Phase::Done{"failed", true}}));
    EXPECT_EQ(f.api->count("claim"), queued > 0 ? 1u : 0u);
  }
}

// Each failure kind sets its own last error text, and only a revoked device leaves a revoke
// permit. A later successful tick clears the error.
TEST(Heartbeat, FailureSetsTheLastErrorAndSuccessClearsIt) {
  struct Case {
    const char* name;
    api::ApiError error;
    std::string text;
    bool revokes;
  };
  const std::vector<Case> cases = {
      {"network", FakeAgentApi::network("timed out"), "bağlantı hatası: timed out", false},
      {"http", FakeAgentApi::http(503, "unavailable"), "unavailable", false},
      {"revoked", FakeAgentApi::revoked(), "bu bilgisayar hesaptan kaldırıldı", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.make_engine({}, {journal_entry("a", Phase::Done{"completed", false})});
    f.api->on_heartbeat = [&c](const nlohmann::json&) {
      return FakeAgentApi::R<api::HeartbeatReply>(util::Err(c.error));
    };
    f.rt.run(heartbeat_tick(f.engine));
    EXPECT_EQ(f.status().last_error, c.text);
    EXPECT_EQ(f.engine->signals().revoke_notify.has_permit(), c.revokes);
    // A failed heartbeat holds back the pending report of "a" and skips claiming.
    EXPECT_EQ(f.api->ops(), Ops{"heartbeat"});  // nothing resent, nothing claimed

    f.api->on_heartbeat = [](const nlohmann::json&) { return reply(0); };
    f.rt.run(heartbeat_tick(f.engine));
    EXPECT_EQ(f.status().last_error, std::nullopt);
    // The report held back during the failure goes out on the first successful tick.
    EXPECT_EQ(f.api->count("status"), 1u);
  }
}

// "a" is on the board as running, so the heartbeat leaves its report to that task: only "b" is
// sent and "a" stays unreported.
TEST(Heartbeat, LeavesAReportToTheJobTaskStillSendingIt) {
  EngineFixture f;
  f.make_engine({}, {journal_entry("a", Phase::Done{"completed", false}, {{"os_job_id", "3"}}),
                     journal_entry("b", Phase::Done{"failed", false}, {{"error_code", "file_corrupt"}})});
  (void)f.engine->board().try_start("a");
  f.rt.run(heartbeat_tick(f.engine));
  ASSERT_EQ(f.api->count("status"), 1u);
  EXPECT_EQ(f.api->calls("status")[0].args["job_id"], "b");
  EXPECT_EQ(f.entry("a")->phase, (Phase{Phase::Done{"completed", false}}));
}

// next_pending_report moves the cursor forward and yields only Done entries that are not reported,
// in key order. Here that gives "0" before "3"; "1" is already reported and "2" is only Submitted.
TEST(NextPendingReport, WalksDoneUnreportedEntriesInJournalOrder) {
  std::map<std::string, Entry> entries;
  for (auto& e : {journal_entry("3", Phase::Done{"failed", false}), journal_entry("1", Phase::Done{"completed", true}),
                  journal_entry("2", Phase::Submitted{"9"}), journal_entry("0", Phase::Done{"uncertain", false})}) {
    entries[e.job_id] = e;
  }
  // Only the in-memory entries are walked, so the path is never touched.
  const Journal journal{"/unused/journal-x.json", std::move(entries)};
  JournalCursor cursor = journal.entries().begin();
  std::vector<std::string> ids;
  while (auto p = next_pending_report(journal, cursor)) ids.push_back(p->job_id + ":" + p->status);
  EXPECT_EQ(ids, (std::vector<std::string>{"0:uncertain", "3:failed"}));
}

}  // namespace
}  // namespace kelvra_core::engine::testing
