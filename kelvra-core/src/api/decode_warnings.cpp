#include "kelvra/core/api/decode_warnings.hpp"

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::api {

void DecodeWarnings::warn(std::string_view call, std::string_view message) {
  const util::Clock::time_point now = clock_->now();
  {
    std::lock_guard lock(mutex_);
    auto last = last_warned_.find(call);
    if (last != last_warned_.end() && now - last->second < kDecodeWarningInterval) return;
    last_warned_.insert_or_assign(std::string(call), now);
  }
  util::log::warn(kApiLog, "answer to {} did not decode: {}", call, message);
}

}  // namespace kelvra_core::api
