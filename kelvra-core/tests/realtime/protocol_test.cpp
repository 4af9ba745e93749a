/*
 * Tests the realtime protocol helpers with tables of inputs and expected results. The helpers
 * covered turn a service URL and key into a websocket address, split that address into the parts a
 * connection needs, build the exact join and heartbeat texts, and sort an incoming text frame into
 * a join reply, a channel end, a broadcast event or nothing. Each table row is checked in a loop,
 * and the row's input or label is streamed into the failure message, so a failing row names itself
 * while the other rows still run.
 */
#include "kelvra/core/realtime/protocol.hpp"

#include <gtest/gtest.h>

#include "kelvra/core/realtime/address.hpp"
#include "test_printers.hpp"

namespace kelvra_core::realtime {
namespace {

using util::Result;

TEST(RealtimeAddress, RewritesSchemeDropsTrailingSlashesAndAppendsEndpoint) {
  struct Case {
    std::string url, key, expected;
  };
  const std::vector<Case> cases = {
      {"https://abc.example.co/", "KEY", "wss://abc.example.co/realtime/v1/websocket?apikey=KEY&vsn=1.0.0"},
      {"http://127.0.0.1:54321", "k", "ws://127.0.0.1:54321/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"https://h.example///", "k", "wss://h.example/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"https://h.example/base/", "k", "wss://h.example/base/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      // Case-sensitive: a capitalised scheme stays (and then fails to connect).
      {"HTTPS://h.example/", "k", "HTTPS://h.example/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      // Every occurrence, "https://" first.
      {"https://a/http://b/", "k", "wss://a/ws://b/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      {"http://https://x", "k", "ws://wss://x/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
      // The key is appended as it is.
      {"https://h", "a b&c=d", "wss://h/realtime/v1/websocket?apikey=a b&c=d&vsn=1.0.0"},
      {"", "k", "/realtime/v1/websocket?apikey=k&vsn=1.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(websocket_address(c.url, c.key), c.expected) << c.url;
  }
}

TEST(RealtimeAddress, SplitsIntoHostPortAndTarget) {
  struct Case {
    std::string address;
    WebsocketTarget expected;
  };
  const std::vector<Case> cases = {
      {"wss://abc.example.co/realtime/v1/websocket?apikey=K&vsn=1.0.0",
       {true, "abc.example.co", "443", "abc.example.co", "/realtime/v1/websocket?apikey=K&vsn=1.0.0"}},
      {"ws://127.0.0.1:8080/x", {false, "127.0.0.1", "8080", "127.0.0.1:8080", "/x"}},
      {"ws://[::1]:9/p?q", {false, "::1", "9", "[::1]:9", "/p?q"}},
      {"wss://[::1]/", {true, "::1", "443", "[::1]", "/"}},
      {"ws://h?apikey=k", {false, "h", "80", "h", "/?apikey=k"}},
      {"ws://h", {false, "h", "80", "h", "/"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_websocket_address(c.address);
    // ASSERT ends the test before *parsed would be read from a failed parse, and it shows the
    // parser's own error text.
    ASSERT_TRUE(parsed) << c.address << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.address;
  }
}

// Rejected inputs include an uppercase or http scheme, an empty host, port 0 or above 65535, an
// empty or non-numeric port, broken IPv6 brackets, user info, a space in the key, and CR/LF in the
// query or host. Each error must start with the fixed prefix and must never contain the "SECRET"
// key from the address.
TEST(RealtimeAddress, RefusesUnusableAddressesWithoutRepeatingThem) {
  for (const std::string address :
       {"HTTPS://h/realtime/v1/websocket?apikey=SECRET", "https://h/x?apikey=SECRET", "ws:///x",
        "ws://h:0/", "ws://h:65536/", "ws://h:/", "ws://h:8x/", "ws://[::1/", "ws://[::1]x/",
        "ws://user@h/", "ws://h/a?apikey=SE CRET", "ws://h/a?apikey=SECRET\r\nX-Evil: 1",
        "ws://h\n/"}) {
    auto parsed = parse_websocket_address(address);
    ASSERT_FALSE(parsed) << address;
    EXPECT_TRUE(parsed.error().starts_with("invalid websocket address: ")) << parsed.error();
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos);
  }
}

// Both texts are compared byte for byte: keys in alphabetical order and no spaces. The join always
// carries ref and join_ref "1". The heartbeat ref is the decimal form of the given counter,
// checked up to the largest 64-bit value, 18446744073709551615.
TEST(RealtimeMessages, JoinAndHeartbeatAreExactCompactTexts) {
  EXPECT_EQ(join_message("realtime:agent:c-1"),
            R"({"event":"phx_join","join_ref":"1","payload":{"config":{"broadcast":{"ack":false,)"
            R"("self":false},"presence":{"key":""},"private":false}},"ref":"1","topic":"realtime:agent:c-1"})");
  EXPECT_EQ(heartbeat_message(3), R"({"event":"heartbeat","payload":{},"ref":"3","topic":"phoenix"})");
  EXPECT_EQ(heartbeat_message(18446744073709551615u),
            R"({"event":"heartbeat","payload":{},"ref":"18446744073709551615","topic":"phoenix"})");
  // topic_text only prefixes "realtime:"; join_message expects a topic that is already prefixed.
  EXPECT_EQ(topic_text("agent:x"), "realtime:agent:x");
  // A topic is written as a JSON string, whatever it holds.
  EXPECT_TRUE(join_message("realtime:\"q\\").ends_with(R"("topic":"realtime:\"q\\"})"));
}

// One classify_text row: a label for failure output, the raw frame text, whether the session
// already counts as joined, and the expected outcome.
struct TextCase {
  const char* name;
  std::string text;
  bool joined;
  TextOutcome expected;
};

// The rows fix the order of checks. First, while not joined, any text that holds the quoted "ok",
// the topic and the quoted "phx_reply" anywhere is the join reply. Next, a quoted "phx_error" or
// "phx_close" anywhere closes the channel, whatever the topic or the joined state. Only after that
// is the text parsed as JSON, and a broadcast on exactly this topic becomes an event, even before
// the join. Once joined, a join reply goes through the JSON path and is ignored there.
TEST(RealtimeText, ClassifiedInOrderJoinReplyThenChannelEndThenBroadcasts) {
  const std::string topic = "realtime:agent:c-1";
  using text_outcome::ChannelClosed;
  using text_outcome::Ignore;
  using text_outcome::Joined;
  // A RealtimeEvent converts to a TextOutcome, so jobs can serve directly as an expected outcome.
  const RealtimeEvent jobs = RealtimeEvent::Jobs{};
  // bc splices the body into a broadcast envelope for the test topic without escaping it, so a
  // truncated or malformed body yields a text that is not valid JSON.
  const auto bc = [&](const std::string& body) {
    return R"({"topic":")" + topic + R"(","event":"broadcast","payload":)" + body + "}";
  };
  const std::vector<TextCase> cases = {
      {"join reply", R"({"topic":"realtime:agent:c-1","event":"phx_reply","payload":{"status":"ok"},"ref":"1"})", false, Joined{}},
      // Raw text tests: the three parts may be anywhere, even outside of JSON.
      {"join reply as loose text", R"(x "ok" y realtime:agent:c-1 "phx_reply")", false, Joined{}},
      {"join reply when joined is read as JSON", R"({"topic":"realtime:agent:c-1","event":"phx_reply","payload":{"status":"ok"}})", true, Ignore{}},
      {"heartbeat reply lacks the topic", R"({"topic":"phoenix","event":"phx_reply","payload":{"status":"ok"},"ref":"3"})", false, Ignore{}},
      {"refused join lacks quoted ok", R"({"topic":"realtime:agent:c-1","event":"phx_reply","payload":{"status":"error","response":{"reason":"unauthorized topic"}}})", false, Ignore{}},
      // Only the raw text counts: a quoted ok anywhere makes a reply the join reply.
      {"refusal quoting ok", R"({"topic":"realtime:agent:c-1","event":"phx_reply","payload":{"status":"error","response":{"reason":"ok"}}})", false, Joined{}},
      {"unquoted ok", R"({"topic":"realtime:agent:c-1","event":"phx_reply","payload":{"status":"okay"}})", false, Ignore{}},
      {"phx_reply unquoted", R"({"topic":"realtime:agent:c-1","event":"phx_reply2","payload":{"status":"ok"}})", false, Ignore{}},
      // A join reply wins over phx_error in the same text while not joined.
      {"join reply with phx_error", R"({"topic":"realtime:agent:c-1","event":"phx_reply","payload":{"status":"ok","x":"phx_error"}})", false, Joined{}},
      {"phx_error", R"({"topic":"realtime:agent:c-1","event":"phx_error","payload":{}})", true, ChannelClosed{}},
      {"phx_close of another topic", R"({"topic":"realtime:other","event":"phx_close","payload":{}})", false, ChannelClosed{}},
      {"phx_error inside a broadcast payload", bc(R"({"event":"jobs","payload":{"note":"phx_error"}})"), true, ChannelClosed{}},
      {"phx_error unquoted", bc(R"({"event":"jobs","payload":{"note":"xphx_errorx"}})"), true, jobs},
      {"phx_close not JSON", R"(garbage "phx_close")", true, ChannelClosed{}},
      {"jobs", bc(R"({"event":"jobs","payload":{"job_id":"j"}})"), true, jobs},
      {"jobs before the join reply", bc(R"({"event":"jobs"})"), false, jobs},
      {"revoked", bc(R"({"event":"revoked","payload":{}})"), true, RealtimeEvent{RealtimeEvent::Revoked{}}},
      {"cancel", bc(R"({"event":"cancel","payload":{"job_id":"job-7"}})"), true, RealtimeEvent{RealtimeEvent::Cancel{"job-7"}}},
      {"cancel with escapes", bc(R"({"event":"cancel","payload":{"job_id":"a\"b\u00e9"}})"), true, RealtimeEvent{RealtimeEvent::Cancel{"a\"b\xc3\xa9"}}},
      {"cancel with numeric job_id", bc(R"({"event":"cancel","payload":{"job_id":7}})"), true, Ignore{}},
      {"cancel without job_id", bc(R"({"event":"cancel","payload":{}})"), true, Ignore{}},
      {"cancel without inner payload", bc(R"({"event":"cancel"})"), true, Ignore{}},
      {"cancel with array payload", bc(R"({"event":"cancel","payload":["job_id"]})"), true, Ignore{}},
      {"unknown event", bc(R"({"event":"presence_diff"})"), true, Ignore{}},
      {"event not a string", bc(R"({"event":1})"), true, Ignore{}},
      {"payload without event", bc(R"({"type":"broadcast"})"), true, Ignore{}},
      {"payload not an object", bc(R"("jobs")"), true, Ignore{}},
      {"no payload", R"({"topic":"realtime:agent:c-1","event":"broadcast"})", true, Ignore{}},
      {"other topic", R"({"topic":"realtime:agent:c-2","event":"broadcast","payload":{"event":"jobs"}})", true, Ignore{}},
      {"topic prefix only", R"({"topic":"realtime:agent:c-1x","event":"broadcast","payload":{"event":"jobs"}})", true, Ignore{}},
      {"topic not a string", R"({"topic":["realtime:agent:c-1"],"event":"broadcast","payload":{"event":"jobs"}})", true, Ignore{}},
      {"not a broadcast", R"({"topic":"realtime:agent:c-1","event":"presence_state","payload":{"event":"jobs"}})", true, Ignore{}},
      {"later duplicate key wins", R"({"topic":"realtime:agent:c-1","event":"broadcast","payload":{"event":"jobs"},"event":"x"})", true, Ignore{}},
      {"not JSON", "jobs", true, Ignore{}},
      {"truncated JSON", bc(R"({"event":"jobs")").substr(0, 40), true, Ignore{}},
      {"JSON array", R"(["realtime:agent:c-1","broadcast",{"event":"jobs"}])", true, Ignore{}},
      {"JSON string", R"("broadcast")", true, Ignore{}},
      {"empty", "", false, Ignore{}},
      {"trailing garbage", bc(R"({"event":"jobs"})") + "x", true, Ignore{}},
      {"invalid UTF-8", bc("{\"event\":\"jobs\",\"x\":\"\xff\"}"), true, Ignore{}},
      // Nesting: the message, its payload and a member 126 deep make 128 levels, which is read;
      // one more is not parsed at all.
      {"nested as deep as allowed", bc(R"({"event":"jobs","x":)" + std::string(126, '[') + std::string(126, ']') + "}"),
       true, jobs},
      {"nested too deep", bc(R"({"event":"jobs","x":)" + std::string(127, '[') + std::string(127, ']') + "}"), true,
       Ignore{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_text(c.text, topic, c.joined), c.expected) << c.name;
  }
}

// The topic "realtime:t" and the absence of any quoted marker leave only the JSON path. Both
// 200000 unclosed brackets and 100000 balanced levels go far past the 128-level limit and must
// come back as Ignore.
TEST(RealtimeText, DeeplyNestedAndLargeTextsAreIgnored) {
  const std::string topic = "realtime:t";
  EXPECT_EQ(classify_text(std::string(200000, '['), topic, true), TextOutcome{text_outcome::Ignore{}});
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(classify_text(nested, topic, true), TextOutcome{text_outcome::Ignore{}});
}

}  // namespace
}  // namespace kelvra_core::realtime
