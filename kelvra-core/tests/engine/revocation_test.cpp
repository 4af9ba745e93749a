// Which revoked answers stop the engine (at its next turn, after the current action) and
// which do not.
#include <gtest/gtest.h>

#include <functional>

#include "engine_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

using Ops = std::vector<std::string>;
using Setup = std::function<void(EngineFixture&)>;

// Builds a failed reply of any result type that carries the revoked error.
template <class T>
FakeAgentApi::R<T> revoked_r() {
  return FakeAgentApi::R<T>(util::Err(FakeAgentApi::revoked()));
}
// The same for handlers that return `ApiStatus`, so it can be installed as the handler itself.
api::ApiStatus revoked_status(const nlohmann::json&) { return api::ApiStatus(util::Err(FakeAgentApi::revoked())); }

// A case installs its handlers in `setup` and starts the engine with `journal` as its entries.
struct StopCase {
  const char* name;
  Setup setup;
  std::vector<Entry> journal;
};

// In each case exactly one kind of call is answered revoked. The engine must stop on its own,
// report a truthy `result` and show itself disconnected.
TEST(Revocation, EachListedCallStopsTheEngineAtItsNextTurn) {
  const std::vector<StopCase> cases = {
      {"heartbeat",
       [](EngineFixture& f) { f.api->on_heartbeat = [](auto&) { return revoked_r<api::HeartbeatReply>(); }; },
       {}},
      {"printer report", [](EngineFixture& f) { f.api->on_printers = revoked_status; }, {}},
      {"claim",
       [](EngineFixture& f) { f.api->on_claim = [](auto&) { return revoked_r<std::optional<api::ClaimedJob>>(); }; },
       {}},
      {"in-flight list",
       [](EngineFixture& f) {
         f.api->on_inflight = [](auto&) { return revoked_r<std::vector<api::InflightJob>>(); };
       },
       {}},
      {"confirming sending",
       [](EngineFixture& f) {
         f.api->claimable.push_back(make_job("j1"));
         f.api->on_status = [](const nlohmann::json& a) {
           // Only the confirmation of `sending` is revoked. Every other status is acknowledged
           // with its own value.
           if (a["status"] == "sending") return revoked_r<api::JobAck>();
           return FakeAgentApi::R<api::JobAck>(api::JobAck{a["status"], false});
         };
       },
       {}},
      {"final report",
       [](EngineFixture& f) { f.api->on_status = [](auto&) { return revoked_r<api::JobAck>(); }; },
       {journal_entry("j1", Phase::Done{"completed", false})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.make_engine({}, c.journal);
    c.setup(f);
    f.start();
    // Up to five minutes of virtual time for the stop to come.
    ASSERT_TRUE(f.run_until_stopped(5min));
    // `result` is true for a stop caused by a revocation. It is false after a `Stop` command, as
    // in the test below.
    EXPECT_TRUE(f.result);
    EXPECT_FALSE(f.status().connected);
    // The start's reconciliation ran to its end first, whatever answered revoked.
    const auto ops = f.api->ops();
    // One in-flight list and one heartbeat: the start's reconciliation finished, and no further
    // heartbeat came before the stop.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "inflight"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "heartbeat"), 1);
  }
}

// Heartbeat, printer report and in-flight list all answer revoked within the start's one action.
TEST(Revocation, SeveralRevokedAnswersInOneActionStopTheEngineOnce) {
  EngineFixture f;
  f.make_engine();
  f.api->on_heartbeat = [](auto&) { return revoked_r<api::HeartbeatReply>(); };
  f.api->on_printers = revoked_status;
  f.api->on_inflight = [](auto&) { return revoked_r<std::vector<api::InflightJob>>(); };
  f.start();
  ASSERT_TRUE(f.run_until_stopped());
  EXPECT_TRUE(f.result);
  // The reconciliation's forced printer report comes in a turn of its own, which may or may not
  // come before the stop.
  Ops ops = f.api->ops();
  // A fourth call can only be that printer report. It is removed, so the three fixed calls can be
  // compared.
  if (ops.size() == 4) {
    EXPECT_EQ(ops.back(), "printers");
    ops.pop_back();
  }
  EXPECT_EQ(ops, (Ops{"heartbeat", "inflight", "claim"}));
}

// In each case revoked answers come only from calls that must not stop the engine. The engine must
// still be running after two minutes, and stops only on the `Stop` command, with `result` false.
TEST(Revocation, CallsThatDoNotStopTheEngine) {
  const std::vector<StopCase> cases = {
      {"re-download and release in reconciliation",
       [](EngineFixture& f) {
         // `j1` has no entry and is transferring, so it is released. `j2` is `Claimed`, so it is
         // fetched again. Both answers are revoked.
         f.api->on_inflight = [](auto&) {
           return FakeAgentApi::R<std::vector<api::InflightJob>>(
               std::vector<api::InflightJob>{inflight("j1", "transferring"), inflight("j2", "printing")});
         };
         f.api->on_release = revoked_status;
         f.api->on_download = [](auto&) { return revoked_r<api::ClaimedJob>(); };
       },
       {journal_entry("j2", Phase::Claimed{})}},
      {"document download and fresh address",
       [](EngineFixture& f) {
         f.api->claimable.push_back(make_job("j1"));
         f.api->on_download_file = revoked_status;
         f.api->on_download = [](auto&) { return revoked_r<api::ClaimedJob>(); };
         f.api->on_release = revoked_status;
       },
       {}},
      {"printing report",
       [](EngineFixture& f) {
         f.api->claimable.push_back(make_job("j1"));
         f.backend->script_states("1", {printing::JobState(printing::JobState::Printing{1, std::nullopt}),
                                        printing::JobState(printing::JobState::Completed{})});
         f.api->on_status = [](const nlohmann::json& a) {
           if (a["status"] == "printing") return revoked_r<api::JobAck>();
           return FakeAgentApi::R<api::JobAck>(api::JobAck{a["status"], false});
         };
       },
       {}},
      {"offline report", [](EngineFixture& f) { f.api->on_offline = revoked_status; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.make_engine({}, c.journal);
    c.setup(f);
    f.start();
    // A `Sleep` power event is sent in every case. Only the offline case answers revoked on
    // `offline`.
    f.send(EngineCommand::Power{PowerEvent::Sleep});
    f.rt.run_for(2min);
    EXPECT_FALSE(f.stopped);
    f.send(EngineCommand::Stop{});
    ASSERT_TRUE(f.run_until_stopped());
    EXPECT_FALSE(f.result);
    // The revoked answers did come.
    std::size_t revoked_answers = 0;
    // Counts the calls this case answered revoked. `offline` counts only in its own case, because
    // the other cases acknowledge it normally.
    for (const auto& call : f.api->calls()) {
      if (call.op == "release" || call.op == "download" || call.op == "download_file" ||
          (call.op == "status" && call.args["status"] == "printing") ||
          (call.op == "offline" && std::string(c.name) == "offline report")) {
        ++revoked_answers;
      }
    }
    // At least one revoked answer must have arrived, so the case did exercise a revocation that
    // was ignored.
    EXPECT_GE(revoked_answers, 1u);
  }
}

}  // namespace
}  // namespace kelvra_core::engine::testing
