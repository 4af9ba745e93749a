#pragma once
// Keeps one account's realtime channel open for as long as somebody listens: one session
// after another, each end logged and reported as RealtimeEvent::Disconnected, with a growing
// pause (1, 2, 4, ... 60 s plus a random part below one second) before the next.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "kelvra/core/api/realtime_config.hpp"
#include "kelvra/core/realtime/event.hpp"
#include "kelvra/core/realtime/session.hpp"
#include "kelvra/core/util/async/channel.hpp"

namespace kelvra_core::realtime {

inline constexpr std::uint64_t kMaxBackoffSeconds = 60;

// Test seam for the pause's random part: a uniformly distributed 64-bit number. Empty: the
// operating system's random source.
using RandomU64 = std::function<std::uint64_t()>;

// Runs until the receiving end of `events` is gone. Start it as a task of its own:
//   boost::asio::co_spawn(executor, realtime_supervisor(config, std::move(tx)), detached);
// `env` is the sessions' environment (real websockets and real clock when left empty); the
// pauses read the same clock.
boost::asio::awaitable<void> realtime_supervisor(api::RealtimeConfig config,
                                                 util::Sender<RealtimeEvent> events,
                                                 RealtimeEnv env = {}, RandomU64 random = {});

// The pause after a session, in milliseconds: backoff seconds plus `random` modulo 1000.
std::uint64_t backoff_pause_ms(std::uint64_t backoff_seconds, std::uint64_t random);

// The back-off that follows `backoff_seconds`: doubled, at most 60.
std::uint64_t next_backoff(std::uint64_t backoff_seconds);

}  // namespace kelvra_core::realtime
