// A service that answers every call with an error, with garbage or not at all leaves the
// engine running and retrying by its rules.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace kelvra_core::engine::testing {
namespace {

void fail_everything(FakeAgentApi& api, const api::ApiError& error) {
  api.on_heartbeat = [error](auto&) { return FakeAgentApi::R<api::HeartbeatReply>(util::Err(error)); };
  api.on_offline = [error](auto&) { return api::ApiStatus(util::Err(error)); };
  api.on_printers = [error](auto&) { return api::ApiStatus(util::Err(error)); };
  api.on_claim = [error](auto&) { return FakeAgentApi::R<std::optional<api::ClaimedJob>>(util::Err(error)); };
  api.on_download = [error](auto&) { return FakeAgentApi::R<api::ClaimedJob>(util::Err(error)); };
  api.on_status = [error](auto&) { return FakeAgentApi::R<api::JobAck>(util::Err(error)); };
  api.on_release = [error](auto&) { return api::ApiStatus(util::Err(error)); };
  api.on_inflight = [error](auto&) { return FakeAgentApi::R<std::vector<api::InflightJob>>(util::Err(error)); };
  api.on_download_file = [error](auto&) { return api::ApiStatus(util::Err(error)); };
}

TEST(BadService, EngineRunsOnAndRetries) {
  struct Case {
    const char* name;
    api::ApiError error;
    util::Clock::duration delay;  // how long each call takes before failing
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"500 everywhere", FakeAgentApi::http(500), 0s, "error"},
      {"garbage", FakeAgentApi::http(200, "decode: invalid type: string \"<html>\", expected struct HeartbeatReply"),
       0s, "decode: invalid type: string \"<html>\", expected struct HeartbeatReply"},
      {"silence", FakeAgentApi::network("operation timed out"), 60s, "bağlantı hatası: operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.make_engine({}, {journal_entry("done", Phase::Done{"completed", false}), journal_entry("claimed", Phase::Claimed{})});
    fail_everything(*f.api, c.error);
    for (const char* op : {"heartbeat", "offline", "printers", "claim", "download", "status", "release", "inflight"}) {
      f.api->delays[op] = c.delay;
    }
    f.start();
    f.send(EngineCommand::Realtime{realtime::RealtimeEvent::Jobs{}});
    f.send(EngineCommand::RefreshPrinters{});
    f.send(EngineCommand::Power{PowerEvent::Wake});
    f.rt.run_for(30min);
    EXPECT_FALSE(f.stopped);
    EXPECT_EQ(f.status().last_error, c.last_error);
    // Heartbeats go on (every 15 s while disconnected, slower when each call hangs for 60 s).
    // Every tick is taken when calls fail at once; when each hangs for 60 s, the overdue
    // ticks share the turns at random.
    EXPECT_GE(f.api->count("heartbeat"), c.delay > 0s ? 5u : 140u);
    // A rejected printer report is sent again at every later check.
    if (c.delay == 0s) {
      EXPECT_GE(f.api->count("printers"), 120u);
    }
    // Nothing was lost: the journal still holds both jobs.
    EXPECT_TRUE(f.entry("done"));
    EXPECT_TRUE(f.entry("claimed"));

    // No source has priority: while every call hangs, overdue ticks compete with the Stop
    // for each 60-s turn, so it is taken within a few turns, not necessarily the next.
    f.send(EngineCommand::Stop{});
    ASSERT_TRUE(f.run_until_stopped(2h));
    EXPECT_FALSE(f.result);
  }
}

}  // namespace
}  // namespace kelvra_core::engine::testing
