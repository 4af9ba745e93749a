#pragma once
// What the realtime channel tells an account's engine.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvra_core::realtime {

class RealtimeEvent {
 public:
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

  using Value = std::variant<Connected, Disconnected, Jobs, Cancel, Revoked>;

  // Implicit from each alternative: `RealtimeEvent e = RealtimeEvent::Jobs{};`
  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Value, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, RealtimeEvent>>>
  RealtimeEvent(Alt&& alt) : value_(std::forward<Alt>(alt)) {}

  template <class Alt>
  bool is() const {
    return std::holds_alternative<Alt>(value_);
  }
  template <class Alt>
  const Alt* get_if() const {
    return std::get_if<Alt>(&value_);
  }

  const Value& value() const& { return value_; }
  Value&& value() && { return std::move(value_); }

  friend bool operator==(const RealtimeEvent&, const RealtimeEvent&) = default;

 private:
  Value value_;
};

// For logs and test output: "Connected", "Cancel(job-7)", ...
std::string describe(const RealtimeEvent& event);

}  // namespace kelvra_core::realtime
