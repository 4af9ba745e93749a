// The warnings about answers that do not decode, in virtual time: one per call and minute.
#include "kelvra/core/api/decode_warnings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "virtual_clock.hpp"

namespace kelvra_core::api {
namespace {

using namespace std::chrono_literals;

TEST(DecodeWarnings, AtMostOnePerCallAndMinute) {
  struct Step {
    util::Clock::duration after;  // since the previous step
    const char* call;
    bool logged;
  };
  const std::vector<Step> steps = {
      {0s, "POST /jobs/claim", true},
      {1s, "POST /jobs/claim", false},
      {0s, "POST /heartbeat", true},   // another call has a minute of its own
      {58s, "POST /jobs/claim", false},  // 59 s after the first
      {1s, "POST /jobs/claim", true},    // a full minute
      {0s, "POST /heartbeat", false},
      {30s, "POST /jobs/claim", false},
      {30s, "POST /jobs/claim", true},
  };
  auto clock = std::make_shared<util::VirtualClock>();
  DecodeWarnings warnings(clock);
  util::log::Capture logs;
  std::size_t expected = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock->advance(steps[i].after);
    warnings.warn(steps[i].call, "missing field `queued`");
    if (steps[i].logged) ++expected;
    ASSERT_EQ(logs.count(util::log::Level::Warn, kApiLog), expected);
    if (steps[i].logged) {
      EXPECT_EQ(logs.events().back().message,
                std::string("answer to ") + steps[i].call + " did not decode: missing field `queued`");
    }
  }
}

// The log names what was expected, never a record's name in the code.
TEST(DecodeWarnings, NameNoRecordOfTheCode) {
  struct Case {
    const char* message;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"invalid type: null, expected struct HeartbeatReply", "invalid type: null, expected an object"},
      {"invalid length 10, expected struct ClaimedJob with 13 elements", "invalid length 10, expected 13 elements"},
      {"invalid type: string \"2\", expected u32", "invalid type: string \"2\", expected u32"},
      {"missing field `queued`", "missing field `queued`"},
      {"the body is not JSON", "the body is not JSON"},
  };
  for (const auto& c : cases) {
    util::log::Capture logs;
    DecodeWarnings(std::make_shared<util::VirtualClock>()).warn("POST /heartbeat", c.message);
    ASSERT_EQ(logs.events().size(), 1u) << c.message;
    EXPECT_EQ(logs.events().back().message, std::string("answer to POST /heartbeat did not decode: ") + c.logged);
  }
}

}  // namespace
}  // namespace kelvra_core::api
