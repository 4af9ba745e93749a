#pragma once
// One connection of one paired account to the realtime endpoint: open the websocket, join
// the account's channel, keep it alive with heartbeats, watch for silence, and turn the
// broadcasts of the account's topic into RealtimeEvent values. A session never ends well: it
// runs until something goes wrong and returns what did.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "kelvra/core/api/realtime_config.hpp"
#include "kelvra/core/realtime/event.hpp"
#include "kelvra/core/realtime/transport.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::realtime {

// Why a session ended, as written to the log.
struct SessionError {
  std::string message;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

inline constexpr const char* kErrorClosed = "closed";
inline constexpr const char* kErrorChannelClosed = "channel closed by server";
inline constexpr const char* kErrorNoReply = "no reply from realtime server";
// The event channel's receiving end is gone.
inline constexpr const char* kErrorEventsClosed = "realtime event channel closed";
// A write did not complete within kWriteLimit (the server stopped reading).
inline constexpr const char* kErrorWriteTimedOut = "write timed out";

inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(25);
inline constexpr auto kSilenceLimit = std::chrono::seconds(55);
inline constexpr auto kJoinLimit = std::chrono::seconds(15);
// The longest any write may wait for the connection: well under the silence limit, so that a
// server that stops reading ends the session (and the supervisor connects again) as silence
// would.
inline constexpr auto kWriteLimit = std::chrono::seconds(10);

// What a session takes from outside: how websockets are opened and the monotonic clock.
// Empty members stand for the real ones (make_websocket_connector(), util::real_clock()); the
// real connector looks host names up on `lookup_pool` when one is given.
struct RealtimeEnv {
  std::shared_ptr<Connector> connector;
  std::shared_ptr<util::Clock> clock;
  std::shared_ptr<util::BlockingPool> lookup_pool;
};

// Runs one session with the account's settings, lending `events` for what it reports.
boost::asio::awaitable<SessionError> realtime_session(api::RealtimeConfig config,
                                                      util::Sender<RealtimeEvent> events,
                                                      RealtimeEnv env = {});

}  // namespace kelvra_core::realtime
