// The session's rules in virtual time, against a scripted websocket.
#include "kelvra/core/realtime/session.hpp"

#include <gtest/gtest.h>

#include "kelvra/core/realtime/protocol.hpp"
#include "run_session.hpp"
#include "scripted_transport.hpp"
#include "test_printers.hpp"
#include "virtual_runtime.hpp"

namespace kelvra_core::realtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::ScriptedConnector;
using testing::ScriptedTransport;
using testing::Written;

using testing::run_session;

// One session against scripted servers, in its own virtual-time runtime.
struct SessionHarness {
  // The event channel holds 32 events, and the session's Connected takes the first slot, which the
  // full-channel test depends on. The receiver is kept in an optional so a test can reset it and
  // leave the channel with no receiver.
  SessionHarness() {
    auto [tx, rx] = util::make_channel<RealtimeEvent>(32);
    events_tx = std::move(tx);
    events.emplace(std::move(rx));
  }

  // Connects to `transport` (a scripted server that answers the join unless told otherwise).
  std::shared_ptr<ScriptedTransport> server(bool answer_join = true, bool answer_heartbeats = true) {
    // Each call plans one more successful connection, and the connector hands them out in call
    // order.
    auto t = connector->plan_connection();
    // Without this rule nothing answers the join, so the test must push every reply itself.
    if (answer_join) t->on_write = testing::answering_server(topic, answer_heartbeats);
    return t;
  }

  void start() {
    start_time = clock->now();
    // The session writes its final error into result. poll then runs the steps that are ready at
    // start_time, among them the connect and the join write.
    rt.spawn(run_session(config, events_tx, RealtimeEnv{connector, clock, {}}, &result));
    rt.poll();
  }

  // Runs until the session has ended (at most a day of virtual time).
  SessionError finish() {
    // Virtual time advances until result is set or a day has passed. A session still running by
    // then fails this EXPECT, and the "still running" value makes the caller's comparison fail
    // with readable output.
    EXPECT_TRUE(rt.run_until([&] { return result.has_value(); }, 24h));
    end_time = clock->now();
    return result.value_or(SessionError{"still running"});
  }

  // Takes only the events already delivered, without waiting; each event taken frees a slot for a
  // session blocked on sending.
  std::vector<RealtimeEvent> take_events() {
    std::vector<RealtimeEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  util::Clock::duration since_start(util::Clock::time_point t) const { return t - start_time; }

  // Cuts the ref out of each heartbeat text, from the ref key to the next quote, so
  // {..."ref":"3",...} gives "3". It relies on heartbeat texts carrying a quoted ref, as
  // heartbeat_message writes them.
  std::vector<std::string> heartbeat_refs(const ScriptedTransport& t) const {
    std::vector<std::string> refs;
    for (const auto& text : t.texts()) {
      if (text.find("\"heartbeat\"") == std::string::npos) continue;
      const auto at = text.find("\"ref\":\"") + 7;
      refs.push_back(text.substr(at, text.find('"', at) - at));
    }
    return refs;
  }

  util::VirtualRuntime rt;
  // The connector and every scripted transport stamp attempts and writes with this virtual clock,
  // so since_start measures virtual time.
  std::shared_ptr<util::VirtualClock> clock = rt.clock();
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(clock);
  api::RealtimeConfig config{"https://svc.example/", "anon-key", "agent:c-1"};
  const std::string topic = "realtime:agent:c-1";
  util::Sender<RealtimeEvent> events_tx;
  std::optional<util::Receiver<RealtimeEvent>> events;
  std::optional<SessionError> result;
  util::Clock::time_point start_time;
  util::Clock::time_point end_time;
};

// Single-session tests reach the harness through this fixture. Table tests build a fresh
// SessionHarness for each row, so every row gets its own runtime and clock.
class RealtimeSession : public ::testing::Test, public SessionHarness {};

// With the join and every heartbeat answered, the session never ends on its own. An hour gives the
// join plus ticks at 0, 25, ..., 3600 s, which is 1 + 144 + 1 = 146 writes. Write i is heartbeat
// ref i + 2 sent at (i - 1) × 25 s, so the first heartbeat goes out at once with ref "3".
TEST_F(RealtimeSession, JoinsThenBeatsAtOnceAndEvery25SecondsWithoutEnd) {
  auto t = server();
  start();
  rt.run_for(1h);

  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(t->closed());
  ASSERT_EQ(connector->addresses(),
            std::vector<std::string>{"wss://svc.example/realtime/v1/websocket?apikey=anon-key&vsn=1.0.0"});
  const auto& w = t->written();
  ASSERT_EQ(w.size(), 1u + 3600 / 25 + 1);  // the join, then ticks at 0, 25, ... 3600 s
  EXPECT_EQ(w[0].data, join_message(topic));
  for (std::size_t i = 1; i < w.size(); ++i) {
    ASSERT_EQ(w[i].data, heartbeat_message(i + 2)) << i;  // "3", "4", ...
    ASSERT_EQ(since_start(w[i].at), (i - 1) * 25s) << i;
  }
  EXPECT_EQ(take_events(), std::vector<RealtimeEvent>{RealtimeEvent::Connected{}});
}

// Only the immediate heartbeat (ref 3) is written. At the 25 s tick the session sees the join
// still unanswered and ends instead of beating, sends no Connected event and closes the transport.
TEST_F(RealtimeSession, UnansweredJoinEndsAtTheTick25SecondsLaterWithoutAHeartbeatThere) {
  auto t = server(/*answer_join=*/false);
  start();
  EXPECT_EQ(finish(), SessionError{"no reply from realtime server"});
  EXPECT_EQ(since_start(end_time), 25s);
  EXPECT_EQ(t->texts(), (std::vector<std::string>{join_message(topic), heartbeat_message(3)}));
  EXPECT_TRUE(t->closed());
  EXPECT_TRUE(take_events().empty());
}

// Silence is judged only at the 25 s ticks and must exceed 55 s since the last frame of any kind.
// With only the join reply at 0 s, the 75 s tick ends the session. For a frame at 20 s, 75 − 20 =
// 55 is not more, so the 100 s tick ends it, while a frame 1 ms earlier makes it 55.001 s at 75 s.
// A text at 49 s gives 100 − 49 = 51 s at 100 s and 76 s at 125 s.
TEST_F(RealtimeSession, SilenceEndsAtTheFirstTickMoreThan55SecondsAfterTheLastFrame) {
  // Joined at 0 s, heartbeats unanswered; one more frame of some kind at `frame_at`.
  struct Case {
    const char* name;
    std::optional<FrameKind> kind;
    util::Clock::duration frame_at;
    util::Clock::duration ends_at;
  };
  const std::vector<Case> cases = {
      {"only the join reply", std::nullopt, 0s, 75s},
      {"binary at 20 s: 55 s at the 75 s tick is not more", FrameKind::Binary, 20s, 100s},
      {"binary just before 20 s", FrameKind::Binary, 20s - 1ms, 75s},
      {"pong at 20 s", FrameKind::Pong, 20s, 100s},
      {"ping at 20 s", FrameKind::Ping, 20s, 100s},
      {"foreign text at 49 s", FrameKind::Text, 49s, 125s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness fixture;  // a fresh runtime per case
    auto t = fixture.server(true, /*answer_heartbeats=*/false);
    fixture.start();
    if (c.kind) {
      fixture.rt.run_for(c.frame_at);
      // The text is on another topic, so it counts as activity but yields no event.
      t->push_frame(*c.kind, *c.kind == FrameKind::Text ? R"({"topic":"x"})" : "p");
    }
    EXPECT_EQ(fixture.finish(), SessionError{"no reply from realtime server"});
    EXPECT_EQ(fixture.since_start(fixture.end_time), c.ends_at);
  }
}

TEST_F(RealtimeSession, PingIsAnsweredWithAPongOfTheSamePayload) {
  auto t = server();
  start();
  // The explicit length 9 keeps the NUL byte inside the payload, and the pong must echo every byte
  // of it.
  t->push_frame(FrameKind::Ping, std::string("\x00\xffpayload", 9));
  rt.poll();
  ASSERT_EQ(t->written().back().kind, Written::Kind::Pong);
  EXPECT_EQ(t->written().back().data, std::string("\x00\xffpayload", 9));
  EXPECT_FALSE(result.has_value());
}

// Every heartbeat here is answered with ref "x", so heartbeat replies never stand in for the join
// reply. Rows marked ends_at_25s end at the first tick with only heartbeat 3 written. The other
// rows run for a minute and stay alive, and a second join reply gives no second Connected.
TEST_F(RealtimeSession, JoinReplyRecognition) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // after the join has been written
    std::vector<RealtimeEvent> events;
    bool ends_at_25s;
  };
  const std::string ok = testing::join_reply("realtime:agent:c-1");
  const std::vector<Case> cases = {
      {"join reply", {ok}, {RealtimeEvent::Connected{}}, false},
      {"second join reply sends nothing more", {ok, ok}, {RealtimeEvent::Connected{}}, false},
      {"heartbeat reply before the join reply does not count",
       {testing::heartbeat_reply("3")}, {}, true},
      {"refused join", {testing::join_reply("realtime:agent:c-1", "error")}, {}, true},
      {"join reply of another topic", {testing::join_reply("realtime:agent:c-2")}, {}, true},
      {"heartbeat reply, then join reply", {testing::heartbeat_reply("3"), ok},
       {RealtimeEvent::Connected{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness fixture;
    auto t = fixture.server(/*answer_join=*/false);
    t->on_write = [](ScriptedTransport& s, const Written& w) {
      if (w.data.find("\"heartbeat\"") != std::string::npos) s.push_text(testing::heartbeat_reply("x"));
    };
    fixture.start();
    // All frames are queued at once, after the join written in start, and are read in order.
    for (const auto& f : c.frames) t->push_text(f);
    if (c.ends_at_25s) {
      EXPECT_EQ(fixture.finish(), SessionError{"no reply from realtime server"});
      EXPECT_EQ(fixture.since_start(fixture.end_time), 25s);
      EXPECT_EQ(fixture.heartbeat_refs(*t), std::vector<std::string>{"3"});
    } else {
      fixture.rt.run_for(1min);
      EXPECT_FALSE(fixture.result.has_value());
    }
    EXPECT_EQ(fixture.take_events(), c.events);
  }
}

// Only text broadcasts on the session topic become events, in arrival order after Connected: jobs,
// cancel with a string job_id, and revoked. The cancel without job_id, the other topic, non-JSON
// text, the binary frame holding a valid broadcast, the pong and the unknown event are dropped
// without ending the session.
TEST_F(RealtimeSession, BroadcastsOfTheTopicBecomeEventsAndOthersAreIgnored) {
  auto t = server();
  start();
  using testing::broadcast;
  t->push_text(broadcast(topic, "jobs", R"({"job_id":"j1"})"));
  t->push_text(broadcast(topic, "cancel", R"({"job_id":"j2"})"));
  t->push_text(broadcast(topic, "cancel", R"({"job":"j3"})"));
  t->push_text(broadcast("realtime:agent:other", "jobs"));
  t->push_text("not json at all");
  t->push_frame(FrameKind::Binary, broadcast(topic, "jobs"));
  t->push_frame(FrameKind::Pong, "p");
  t->push_text(broadcast(topic, "presence"));
  t->push_text(broadcast(topic, "revoked"));
  rt.run_for(1min);
  EXPECT_EQ(take_events(), (std::vector<RealtimeEvent>{RealtimeEvent::Connected{}, RealtimeEvent::Jobs{},
                                                       RealtimeEvent::Cancel{"j2"},
                                                       RealtimeEvent::Revoked{}}));
  EXPECT_FALSE(result.has_value());
}

// Each ending is checked at virtual time zero, after exactly one connect attempt, with the
// transport closed. The expected writes count the join and the immediate heartbeat. A failed write
// is not recorded, so failing write 1 leaves 1 write, and a frame that ends the session after both
// leaves 2.
TEST_F(RealtimeSession, EveryEndCarriesItsErrorAndReleasesTheConnection) {
  using Setup = std::function<std::shared_ptr<ScriptedTransport>(SessionHarness&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::string error;
    std::size_t writes;  // what had been written by the end
  };
  // A joined session to which the server then sends `f`.
  const auto joined_then = [](std::function<void(ScriptedTransport&)> f) -> Setup {
    return [f](SessionHarness& s) {
      auto t = s.server();
      s.start();
      f(*t);
      return t;
    };
  };
  // Write `index` fails. With ping set, the server also pings, and its pong becomes write 2, after
  // the join and the first heartbeat.
  const auto failing_write = [](std::size_t index, bool ping) -> Setup {
    return [index, ping](SessionHarness& s) {
      auto t = s.server();
      t->fail_write_at = index;
      s.start();
      if (ping) t->push_frame(FrameKind::Ping, "x");
      return t;
    };
  };
  const std::vector<Case> cases = {
      {"connect fails", [](SessionHarness& s) {
         s.connector->plan_failure("Host not found (authoritative)");
         s.start();
         // No transport exists here, so the loop skips the write-count and closed checks.
         return std::shared_ptr<ScriptedTransport>();
       }, "Host not found (authoritative)", 0},
      {"join write fails", failing_write(0, false), "Broken pipe", 0},
      {"heartbeat write fails", failing_write(1, false), "Broken pipe", 1},
      {"pong write fails", failing_write(2, true), "Broken pipe", 2},
      {"stream ends", joined_then([](ScriptedTransport& t) { t.push(ReadResult::end()); }), "closed", 2},
      {"close frame", joined_then([](ScriptedTransport& t) { t.push_frame(FrameKind::Close); }), "closed", 2},
      {"receive error",
       joined_then([](ScriptedTransport& t) { t.push(ReadResult::failed("Connection reset by peer")); }),
       "Connection reset by peer", 2},
      {"phx_error", joined_then([](ScriptedTransport& t) {
         t.push_text(R"({"event":"phx_error","payload":{},"ref":null,"topic":"realtime:agent:c-1"})");
       }), "channel closed by server", 2},
      {"phx_close of any topic", joined_then([](ScriptedTransport& t) {
         t.push_text(R"({"event":"phx_close","payload":{},"ref":null,"topic":"other"})");
       }), "channel closed by server", 2},
      {"phx_error inside a broadcast", joined_then([](ScriptedTransport& t) {
         // The quoted phx_error sits only in the inner payload, yet the raw-text check still
         // closes the channel.
         t.push_text(testing::broadcast("realtime:agent:c-1", "jobs", R"({"note":"phx_error"})"));
       }), "channel closed by server", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness s;
    auto t = c.setup(s);
    EXPECT_EQ(s.finish(), SessionError{c.error});
    EXPECT_EQ(s.since_start(s.end_time), 0s);
    EXPECT_EQ(s.connector->attempts().size(), 1u);
    if (t) {
      EXPECT_EQ(t->written().size(), c.writes);
      EXPECT_TRUE(t->closed());
    }
  }
}

// A server that stops reading its socket: the session's next write never completes by itself.
// Each write gives up after the write limit, well before the silence limit, and the session
// ends with the client's error and releases the connection.
TEST_F(RealtimeSession, AWriteThatNeverCompletesEndsTheSessionAtTheWriteLimit) {
  struct Case {
    const char* name;
    std::size_t stall_from;         // index of the first write that stalls (0 = the join)
    util::Clock::duration ping_at;  // a ping from the server then (its pong is a write)
    Written::Kind stalled_kind;
    util::Clock::duration ends_at;
  };
  // With stall_from 2 the join and the first heartbeat complete. For "a pong", the ping at 3 s is
  // answered with a stalled pong, so the session ends at 3 s + kWriteLimit. For "a later
  // heartbeat", no ping comes before the end, so the 25 s heartbeat stalls and the session ends at
  // 25 s + kWriteLimit.
  const std::vector<Case> cases = {
      {"the join", 0, 1h, Written::Kind::Text, kWriteLimit},
      {"the first heartbeat", 1, 1h, Written::Kind::Text, kWriteLimit},
      {"a pong", 2, 3s, Written::Kind::Pong, 3s + kWriteLimit},
      {"a later heartbeat", 2, 1h, Written::Kind::Text, 25s + kWriteLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness fixture;
    auto t = fixture.server();
    t->stall_writes_from = c.stall_from;
    fixture.start();
    // The ping goes out only if the session is still running at ping_at, so the 1 h rows end
    // without any ping.
    fixture.rt.run_until([&] { return fixture.result.has_value(); }, c.ping_at);
    if (!fixture.result) t->push_frame(FrameKind::Ping, "p");
    EXPECT_EQ(fixture.finish(), SessionError{kErrorWriteTimedOut});
    EXPECT_EQ(fixture.since_start(fixture.end_time), c.ends_at);
    // Stalled writes are kept apart from completed ones, so written holds exactly the writes made
    // before the stall.
    EXPECT_EQ(t->written().size(), c.stall_from);
    ASSERT_EQ(t->stalled().size(), 1u);
    EXPECT_EQ(t->stalled()[0].kind, c.stalled_kind);
    EXPECT_TRUE(t->closed());
  }
}

// The session ends either at the 25 s tick with the join unanswered or at once when the join write
// fails. Either way the transport is closed, and the test holds the only shared_ptr left to it.
TEST_F(RealtimeSession, ConnectionIsReleasedAtEveryEnd) {
  for (const bool fail_join : {false, true}) {
    SessionHarness s;
    auto t = s.server(/*answer_join=*/false);
    if (fail_join) t->fail_write_at = 0;
    s.start();
    (void)s.finish();
    EXPECT_TRUE(t->closed());
    EXPECT_EQ(t.use_count(), 1) << "the session and its reader let the connection go";
  }
}

// Connected fills one of the 32 slots, so 31 of the 32 jobs broadcasts fit and the session blocks
// sending the last one. While blocked it writes no heartbeat, so the 25 s tick waits. Freeing a
// slot at 31 s lets the send finish, and the overdue tick writes heartbeat 4 at once. The next
// heartbeat comes at 50 s, which stays on the 25 s grid rather than restarting from 31 s.
TEST_F(RealtimeSession, FullEventChannelHoldsTheSessionHeartbeatsIncluded) {
  auto t = server();
  start();  // Connected is the first of 32 events
  rt.run_for(1s);
  for (int i = 0; i < 32; ++i) t->push_text(testing::broadcast(topic, "jobs"));
  rt.run_for(30s);  // 31 jobs fit, the 32nd waits for room; the tick at 25 s waits behind it
  EXPECT_EQ(heartbeat_refs(*t), std::vector<std::string>{"3"});
  EXPECT_FALSE(result.has_value());

  // This takes Connected, which frees the slot the blocked send needs.
  ASSERT_TRUE(events->try_recv().has_value());  // room for one: the session goes on at 31 s
  rt.poll();
  ASSERT_EQ(heartbeat_refs(*t), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(since_start(t->written().back().at), 31s);
  rt.run_for(19s);
  EXPECT_EQ(heartbeat_refs(*t), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(since_start(t->written().back().at), 50s);
  // The 32 events are the 31 jobs that fit plus the one that was waiting.
  EXPECT_EQ(take_events().size(), 32u);
}

TEST_F(RealtimeSession, EventChannelWithoutReceiverEndsTheSession) {
  auto t = server();
  // With the receiver gone, the first event send, Connected after the join reply, fails and ends
  // the session with its own error.
  events.reset();
  start();
  EXPECT_EQ(finish(), SessionError{"realtime event channel closed"});
  EXPECT_TRUE(t->closed());
}

// From 25 s, the 2000 binary frames and the tick are ready together. Heartbeat 4 must be written
// before all the frames have been read, so a steady stream of frames cannot hold the tick back.
TEST_F(RealtimeSession, AFloodOfFramesDoesNotStarveTheTick) {
  auto t = server();
  start();
  rt.run_for(20s);
  std::optional<std::size_t> reads_at_heartbeat;
  t->on_write = [&](ScriptedTransport& s, const Written& w) {
    // reads() counts the frames taken so far. Recording it when heartbeat 4 is written shows how
    // far reading had got by then.
    if (w.data == heartbeat_message(4)) reads_at_heartbeat = s.reads();
  };
  for (int i = 0; i < 2000; ++i) t->push_frame(FrameKind::Binary, "x");
  // The clock moves 5 s with nothing run in between, so the next poll finds the queued frames and
  // the due tick at the same moment.
  clock->advance(5s);  // the tick and the frames are ready together
  rt.poll();
  ASSERT_TRUE(reads_at_heartbeat.has_value());
  EXPECT_LT(*reads_at_heartbeat, 2000u);
}

}  // namespace
}  // namespace kelvra_core::realtime
