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

}  // namespace
}  // namespace kelvra_core::api
