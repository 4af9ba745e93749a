#pragma once
// A trace of the service's answers that do not decode: one warning per call and minute, so a
// broken service shows in the log without flooding it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::api {

// The target of the client's log lines.
inline constexpr std::string_view kApiLog = "kelvra_core::api";

// The least time between two warnings about one call.
inline constexpr std::chrono::seconds kDecodeWarningInterval{60};

// The decoder's message without the names the code gives its records, which tell a reader of
// the log nothing: "expected struct R" becomes "expected an object", "expected struct R with 3
// elements" "expected 3 elements".
std::string without_record_names(std::string_view message);

class DecodeWarnings {
 public:
  explicit DecodeWarnings(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

  // Logs WARN "answer to {call} did not decode: {message}" (without_record_names), unless it
  // logged one for the same call less than a minute ago. Safe from any thread.
  void warn(std::string_view call, std::string_view message);

 private:
  const std::shared_ptr<util::Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, util::Clock::time_point, std::less<>> last_warned_;
};

}  // namespace kelvra_core::api
