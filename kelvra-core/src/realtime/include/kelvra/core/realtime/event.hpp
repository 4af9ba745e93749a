#pragma once
// What the realtime channel tells an account's engine.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelvra/core/util/one_of.hpp"

namespace kelvra_core::realtime {

struct RealtimeEventCases {
  // The join reply for the account's topic arrived: the channel is live.
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  // A session ended (also one that never got as far as the join).
  struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  // Jobs wait to be claimed.
  struct Jobs {
    friend bool operator==(const Jobs&, const Jobs&) = default;
  };
  // The service asks to cancel one job.
  struct Cancel {
    std::string job_id;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  // This computer was removed from the account.
  struct Revoked {
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
};

struct RealtimeEvent : RealtimeEventCases,
    util::OneOf<RealtimeEventCases::Connected, RealtimeEventCases::Disconnected,
                RealtimeEventCases::Jobs, RealtimeEventCases::Cancel, RealtimeEventCases::Revoked> {
  using OneOf::OneOf;
};

// For logs and test output: "Connected", "Cancel(job-7)", ...
std::string describe(const RealtimeEvent& event);

}  // namespace kelvra_core::realtime
