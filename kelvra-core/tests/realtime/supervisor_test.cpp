// The supervisor's loop, back-off and ends, in virtual time with scripted websockets.
#include "kelvra/core/realtime/supervisor.hpp"

#include <gtest/gtest.h>

#include "scripted_transport.hpp"
#include "test_printers.hpp"
#include "virtual_runtime.hpp"
#include "log_capture.hpp"

namespace kelvra_core::realtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::ScriptedConnector;
using testing::ScriptedTransport;
using util::log::Level;

// Log target that every `log.count` check below filters on, so a warning logged under any other
// target is not counted.
constexpr const char* kTarget = "kelvra_core::realtime";

// Wraps the supervisor so `done` turns true only once `realtime_supervisor` has returned; tests
// read it to tell an ended supervisor from one still paused or connected.
awaitable<void> run_supervisor(api::RealtimeConfig config, util::Sender<RealtimeEvent> events,
                               RealtimeEnv env, RandomU64 random, bool* done) {
  co_await realtime_supervisor(std::move(config), std::move(events), std::move(env), std::move(random));
  *done = true;
}

class RealtimeSupervisor : public ::testing::Test {
 protected:
  // The fixed random value makes each pause exact: `backoff_pause_ms(1, 123456)` is 1000 + 123456
  // % 1000 = 1456 ms, which is where every 456 ms tail in the expected gaps comes from.
  void start(std::size_t capacity = 32, RandomU64 random = [] { return std::uint64_t{123456}; }) {
    auto [tx, rx] = util::make_channel<RealtimeEvent>(capacity);
    events.emplace(std::move(rx));
    // The first `poll` runs the supervisor up to its first wait, so the first connection attempt
    // has already been made when `start` returns.
    rt.spawn(run_supervisor(config, std::move(tx), RealtimeEnv{connector, clock, {}}, std::move(random), &done));
    rt.poll();
  }

  std::vector<RealtimeEvent> take_events() {
    std::vector<RealtimeEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Gaps between connection attempts.
  std::vector<util::Clock::duration> gaps() const {
    std::vector<util::Clock::duration> out;
    // Attempts are recorded as clock times, so n attempts give n - 1 gaps; each gap is one pause
    // plus the time the attempt itself took.
    const auto& a = connector->attempts();
    for (std::size_t i = 1; i < a.size(); ++i) out.push_back(a[i] - a[i - 1]);
    return out;
  }

  // Only planned connections answer; an attempt with nothing planned is refused, as the first test
  // shows with its ten "Connection refused" warnings. The served topic is "realtime:" followed by
  // the third config value.
  std::shared_ptr<ScriptedTransport> joined_server() {
    auto t = connector->plan_connection();
    t->on_write = testing::answering_server("realtime:agent:c-1");
    return t;
  }

  util::log::Capture log;
  util::VirtualRuntime rt;
  std::shared_ptr<util::VirtualClock> clock = rt.clock();
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(clock);
  api::RealtimeConfig config{"http://127.0.0.1:9", "k", "agent:c-1"};
  // Optional so a test can reset it, dropping the receiver to close the channel from the
  // supervisor's side.
  std::optional<util::Receiver<RealtimeEvent>> events;
  bool done = false;
};

TEST(RealtimeBackoff, PauseIsBackoffSecondsPlusRandomModulo1000Milliseconds) {
  EXPECT_EQ(backoff_pause_ms(1, 0), 1000u);
  EXPECT_EQ(backoff_pause_ms(1, 999), 1999u);
  EXPECT_EQ(backoff_pause_ms(2, 1000), 2000u);
  // Only the remainder counts, however large the random value: 18446744073709551615 % 1000 = 615,
  // so 60 s becomes 60615 ms.
  EXPECT_EQ(backoff_pause_ms(60, 18446744073709551615u), 60615u);
  std::vector<std::uint64_t> seq{1};
  while (seq.size() < 10) seq.push_back(next_backoff(seq.back()));
  // Doubling is capped, not rounded to a power of two: 32 leads to 60 rather than 64, and 60 then
  // stays at 60.
  EXPECT_EQ(seq, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
}

TEST_F(RealtimeSupervisor, UnreachableServiceIsRetriedWithGrowingPausesEachLoggedAndReported) {
  start();
  // Ten attempts give the nine gaps below; 24 h of virtual time is only an upper bound for the
  // search.
  ASSERT_TRUE(rt.run_until([&] { return connector->attempts().size() == 10; }, 24h));
  const std::vector<std::chrono::milliseconds> expected = {1456ms,  2456ms,  4456ms,  8456ms, 16456ms,
                                                           32456ms, 60456ms, 60456ms, 60456ms};
  ASSERT_EQ(gaps().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(gaps()[i], expected[i]) << i;
  EXPECT_EQ(log.count(Level::Warn, kTarget, "realtime: Connection refused"), 10u);
  // The ten warnings are the only log events, so a failed attempt logs exactly one line.
  EXPECT_EQ(log.events().size(), 10u);
  // A refused attempt still reports Disconnected, even though no Connected came before it.
  EXPECT_EQ(take_events(), std::vector<RealtimeEvent>(10, RealtimeEvent::Disconnected{}));
  EXPECT_EQ(connector->addresses().front(), "ws://127.0.0.1:9/realtime/v1/websocket?apikey=k&vsn=1.0.0");
}

TEST_F(RealtimeSupervisor, JitterFromTheSystemSourceStaysBelowOneSecond) {
  auto [tx, rx] = util::make_channel<RealtimeEvent>(32);
  events.emplace(std::move(rx));
  // An empty `RandomU64` takes the jitter from the system source, so only bounds can be checked:
  // each gap lies in [backoff, backoff + 1 s).
  rt.spawn(run_supervisor(config, std::move(tx), RealtimeEnv{connector, clock, {}}, {}, &done));
  ASSERT_TRUE(rt.run_until([&] { return connector->attempts().size() == 9; }, 24h));
  const std::vector<std::uint64_t> backoff = {1, 2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 0; i < backoff.size(); ++i) {
    EXPECT_GE(gaps()[i], std::chrono::seconds(backoff[i])) << i;
    EXPECT_LT(gaps()[i], std::chrono::seconds(backoff[i] + 1)) << i;
  }
}

TEST_F(RealtimeSupervisor, BackoffIsNotResetByALongJoinedSession) {
  for (int i = 0; i < 6; ++i) connector->plan_failure("Connection refused");
  auto t = joined_server();
  start();
  // Six refusals with pauses of 1, 2, 4, 8, 16 and 32 s take the back-off to 60; the seventh
  // attempt joins.
  ASSERT_TRUE(rt.run_until([&] { return connector->attempts().size() == 7; }, 24h));
  rt.run_for(3h);  // joined for hours
  EXPECT_EQ(connector->attempts().size(), 7u);
  t->push_frame(FrameKind::Close);
  rt.poll();
  const auto ended = clock->now();
  ASSERT_TRUE(rt.run_until([&] { return connector->attempts().size() == 8; }, 24h));
  // 60456 ms, not 1456 ms: three hours of a joined session leave the back-off at 60.
  EXPECT_EQ(connector->attempts().back() - ended, 60456ms);
  EXPECT_EQ(log.count(Level::Warn, kTarget, "realtime: closed"), 1u);
  auto got = take_events();
  ASSERT_GE(got.size(), 8u);
  // Indices 0 to 5 are the six refusals' Disconnected events.
  EXPECT_EQ(got[6], RealtimeEvent{RealtimeEvent::Connected{}});
  EXPECT_EQ(got[7], RealtimeEvent{RealtimeEvent::Disconnected{}});
}

TEST_F(RealtimeSupervisor, ReceiverGoneBeforeTheFirstSessionEndsAtOnceQuietly) {
  auto [tx, rx] = util::make_channel<RealtimeEvent>(32);
  { auto gone = std::move(rx); }
  rt.run(realtime_supervisor(config, std::move(tx), RealtimeEnv{connector, clock, {}}), 0s);
  EXPECT_TRUE(connector->attempts().empty());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(RealtimeSupervisor, SessionEndedByAClosedChannelIsLoggedThenTheSupervisorEndsWithoutWaiting) {
  auto t = joined_server();
  start();
  ASSERT_EQ(take_events(), std::vector<RealtimeEvent>{RealtimeEvent::Connected{}});
  rt.run_for(10s);
  events.reset();
  // The broadcast makes the supervisor forward an event into the closed channel, which is what
  // ends it.
  t->push_text(testing::broadcast("realtime:agent:c-1", "jobs"));
  const auto at = clock->now();
  rt.poll();
  EXPECT_TRUE(done);
  // Neither the unchanged time nor the absence of sleepers fits a pause having started after the
  // session ended.
  EXPECT_EQ(clock->now(), at);
  EXPECT_EQ(clock->sleeper_count(), 0u);
  EXPECT_EQ(log.count(Level::Warn, kTarget, "realtime: realtime event channel closed"), 1u);
  EXPECT_EQ(connector->attempts().size(), 1u);
}

TEST_F(RealtimeSupervisor, ReceiverGoneDuringThePauseEndsAtTheNextCheckWithoutConnecting) {
  start();
  EXPECT_EQ(connector->attempts().size(), 1u);
  events.reset();
  // Two seconds covers the 1456 ms pause; the supervisor ends when the pause is over and makes no
  // second attempt.
  rt.run_for(2s);
  EXPECT_TRUE(done);
  EXPECT_EQ(connector->attempts().size(), 1u);
}

TEST_F(RealtimeSupervisor, AServerThatStopsReadingIsLeftAndConnectedAgain) {
  auto stuck = joined_server();
  stuck->stall_writes_from = 2;  // joined and beating, then the heartbeat at 25 s never goes out
  auto next = joined_server();
  start();
  ASSERT_TRUE(rt.run_until([&] { return connector->attempts().size() == 2; }, 1h));
  // Gap = heartbeat time (25 s) + the write limit it gave up after + the first pause (1456 ms).
  EXPECT_EQ(connector->attempts().back() - connector->attempts().front(), 25s + kWriteLimit + 1456ms);
  EXPECT_TRUE(stuck->closed());
  EXPECT_EQ(log.count(Level::Warn, kTarget, std::string("realtime: ") + kErrorWriteTimedOut), 1u);
  EXPECT_EQ(take_events(), (std::vector<RealtimeEvent>{RealtimeEvent::Connected{}, RealtimeEvent::Disconnected{},
                                                       RealtimeEvent::Connected{}}));
}

TEST_F(RealtimeSupervisor, DisconnectedWaitsForRoomBeforeThePause) {
  joined_server()->fail_write_at = 2;  // joined, then the heartbeat at 25 s fails
  // With capacity 1, Connected fills the channel, so the Disconnected send after the failed
  // heartbeat blocks and holds back the pause.
  start(/*capacity=*/1);
  // Connected fills the channel; Disconnected waits for room.
  rt.run_for(1min);
  EXPECT_EQ(connector->attempts().size(), 1u);
  EXPECT_EQ(log.count(Level::Warn, kTarget, "realtime: Broken pipe"), 1u);
  EXPECT_EQ(events->try_recv(), std::optional<RealtimeEvent>(RealtimeEvent::Connected{}));
  const auto drained = clock->now();
  ASSERT_TRUE(rt.run_until([&] { return connector->attempts().size() == 2; }, 1h));
  // The pause is measured from when room appeared, not from when the session failed.
  EXPECT_EQ(connector->attempts().back() - drained, 1456ms);
  EXPECT_EQ(events->try_recv(), std::optional<RealtimeEvent>(RealtimeEvent::Disconnected{}));
}

}  // namespace
}  // namespace kelvra_core::realtime
