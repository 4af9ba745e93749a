/*
 * Logs answers that did not decode, at most once per kDecodeWarningInterval for each call name.
 * Record names are first cut out of the decoder's message. The map of last warnings sits under the
 * mutex, and the log is written after the lock is let go.
 */
#include "kelvra/core/api/decode_warnings.hpp"

#include <cctype>
#include <string>

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::api {

namespace {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

std::string without_record_names(std::string_view message) {
  constexpr std::string_view kExpected = "expected struct ";
  constexpr std::string_view kWith = " with ";
  std::string out;
  for (;;) {
    const std::size_t at = message.find(kExpected);
    // With no match left, the rest of the message is appended unchanged.
    if (at == std::string_view::npos) return out.append(message);
    out.append(message.substr(0, at)).append("expected");
    std::size_t end = at + kExpected.size();
    while (end < message.size() && is_name_char(message[end])) ++end;
    message.remove_prefix(end);
    if (message.starts_with(kWith)) {
      // Keeps the space before the count: "expected struct Foo with 13 elements" becomes "expected
      // 13 elements".
      message.remove_prefix(kWith.size() - 1);  // " 13 elements"
    } else {
      // "expected struct Foo" on its own becomes "expected an object".
      out.append(" an object");
    }
  }
}

void DecodeWarnings::warn(std::string_view call, std::string_view message) {
  const util::Clock::time_point now = clock_->now();
  {
    std::lock_guard lock(mutex_);
    auto last = last_warned_.find(call);
    // The first warning for a call always passes. Repeats inside the interval are dropped without
    // updating the time.
    if (last != last_warned_.end() && now - last->second < kDecodeWarningInterval) return;
    last_warned_.insert_or_assign(std::string(call), now);
  }
  util::log::warn(kApiLog, "answer to {} did not decode: {}", call, without_record_names(message));
}

}  // namespace kelvra_core::api
