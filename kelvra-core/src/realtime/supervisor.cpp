/*
 * Runs realtime sessions one after another for as long as someone reads the events, and sends a
 * Disconnected event after each session ends. Before reconnecting it waits for a pause that grows
 * with each failure. The clock, connector and random source are filled in once and shared by every
 * session, so the TLS context and lookup pool carry over between connections. backoff_pause_ms and
 * next_backoff work out the pause: the backoff in whole seconds, plus under one second of jitter,
 * doubling up to a cap.
 */
#include "kelvra/core/realtime/supervisor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "kelvra/core/realtime/websocket_client.hpp"
#include "kelvra/core/util/log.hpp"
#include "kelvra/core/util/random.hpp"

namespace kelvra_core::realtime {

namespace {

// Fills eight bytes from util::random_bytes and copies them into one integer in the machine's byte
// order; this is the default jitter source.
std::uint64_t os_random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  util::random_bytes(bytes);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

}  // namespace

// Example: a backoff of 4 and a random value of 123456 give 4000 + 456 = 4456 ms, and the added
// jitter is always below 1000 ms.
std::uint64_t backoff_pause_ms(std::uint64_t backoff_seconds, std::uint64_t random) {
  return backoff_seconds * 1000 + random % 1000;
}

// The sequence runs 1, 2, 4, 8 and so on until kMaxBackoffSeconds, then stays there, which also
// keeps the product in backoff_pause_ms bounded.
std::uint64_t next_backoff(std::uint64_t backoff_seconds) {
  return std::min<std::uint64_t>(backoff_seconds * 2, kMaxBackoffSeconds);
}

boost::asio::awaitable<void> realtime_supervisor(api::RealtimeConfig config,
                                                 util::Sender<RealtimeEvent> events,
                                                 RealtimeEnv env, RandomU64 random) {
  if (!env.clock) env.clock = util::real_clock();
  // One client for every session of this supervisor: its TLS context is built only once.
  if (!env.connector) env.connector = make_websocket_connector(env.lookup_pool);
  if (!random) random = os_random_u64;

  // Never reset: a session has no successful end to reset it on.
  std::uint64_t backoff = 1;
  for (;;) {
    // This is checked before each connect, so no session is opened once nobody is listening.
    if (events.is_closed()) co_return;
    const SessionError error = co_await realtime_session(config, events, env);
    util::log::warn("kelvra_core::realtime", "realtime: {}", error.message);
    // If nobody takes the event, the supervisor ends here instead of pausing and reconnecting for
    // a closed channel.
    const bool sent = co_await events.send(RealtimeEvent::Disconnected{});
    if (!sent) co_return;
    co_await env.clock->sleep_for(std::chrono::milliseconds(backoff_pause_ms(backoff, random())));
    backoff = next_backoff(backoff);
  }
}

}  // namespace kelvra_core::realtime
