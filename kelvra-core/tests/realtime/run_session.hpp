#pragma once
// One session run to its end as a task of a test runtime, its error stored where the test
// reads it.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "kelvra/core/realtime/session.hpp"

namespace kelvra_core::realtime::testing {

inline boost::asio::awaitable<void> run_session(api::RealtimeConfig config, util::Sender<RealtimeEvent> events,
                                                RealtimeEnv env, std::optional<SessionError>* out) {
  *out = co_await realtime_session(std::move(config), std::move(events), std::move(env));
}

}  // namespace kelvra_core::realtime::testing
