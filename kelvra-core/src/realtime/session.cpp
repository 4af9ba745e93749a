#include "kelvra/core/realtime/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>
#include <utility>

#include "kelvra/core/realtime/protocol.hpp"
#include "kelvra/core/realtime/websocket_client.hpp"

namespace kelvra_core::realtime {

namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// Reads frames one after another into `out` (room for one), so that the session can wait for
// "a frame or the next tick" without ever abandoning a read half way. Ends after the stream's
// last result or once the session has stopped listening.
awaitable<void> pump_frames(std::shared_ptr<Transport> transport, util::Sender<ReadResult> out) {
  try {
    for (;;) {
      ReadResult result = co_await transport->read();
      const bool last =
          result.kind != ReadResult::Kind::Frame || result.frame.kind == FrameKind::Close;
      const bool sent = co_await out.send(std::move(result));
      if (!sent || last) co_return;
    }
  } catch (const std::exception&) {
    // The runtime is shutting down; the session is gone or going.
  }
}

// Waits for `write` at most kWriteLimit. When the limit passes first the connection is
// dropped, which also ends the write (the websocket's write never ends on its own while the
// server's receive window stays closed).
awaitable<util::Status<TransportError>> write_within_limit(Transport& transport, util::Clock& clock,
                                                           awaitable<util::Status<TransportError>> write) {
  const util::Clock::time_point deadline = clock.deadline_after(kWriteLimit);
  // Its wait ends quietly when the write wins (every write of the session): no exception each
  // time. Only a wait that ran out closes.
  auto give_up = [&]() -> awaitable<void> {
    co_await clock.sleep_until(deadline, util::cancel_quietly);
    const auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return;
    transport.close();
  };
  auto outcome = co_await (std::move(write) || give_up());
  if (outcome.index() != 0) co_return util::Err(TransportError{kErrorWriteTimedOut});
  co_return std::get<0>(std::move(outcome));
}

// Drops the connection on every way out of the session.
struct CloseOnExit {
  std::shared_ptr<Transport>& transport;
  ~CloseOnExit() {
    if (transport) transport->close();
  }
};

}  // namespace

awaitable<SessionError> realtime_session(api::RealtimeConfig config,
                                         util::Sender<RealtimeEvent> events, RealtimeEnv env) {
  const std::shared_ptr<util::Clock> clock = env.clock ? env.clock : util::real_clock();
  const std::shared_ptr<Connector> connector =
      env.connector ? env.connector : make_websocket_connector(env.lookup_pool);

  auto connected = co_await connector->connect(websocket_address(config.url, config.key));
  if (!connected) co_return SessionError{std::move(connected.error().message)};
  std::shared_ptr<Transport> transport = std::move(*connected);
  const CloseOnExit close_on_exit{transport};

  const std::string topic = topic_text(config.topic);
  // (Results are taken apart after the co_await, never inside a condition: GCC 12 is not
  // reliable with co_await in conditions.)
  auto joined_written = co_await write_within_limit(*transport, *clock, transport->write_text(join_message(topic)));
  if (!joined_written) co_return SessionError{std::move(joined_written.error().message)};

  std::uint64_t ref = 2;
  bool joined = false;
  const util::Clock::time_point join_time = clock->now();
  util::Clock::time_point last_message = join_time;
  util::Clock::time_point next_tick = join_time;  // the first tick comes at once

  auto [frames_in, frames] = util::make_channel<ReadResult>(1);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        pump_frames(transport, std::move(frames_in)), boost::asio::detached);

  // When a tick and a frame are both ready, a coin decides which goes first, so that neither
  // can starve the other.
  std::minstd_rand coin(std::random_device{}());

  for (;;) {
    const bool tick_ready = clock->now() >= next_tick;
    const bool frame_ready = frames.ready();
    if (!tick_ready && !frame_ready) {
      co_await (frames.wait_ready(util::cancel_quietly) || clock->sleep_until(next_tick, util::cancel_quietly));
      continue;
    }

    if (tick_ready && (!frame_ready || (coin() & 1) != 0)) {
      next_tick += kHeartbeatPeriod;  // ticks missed while busy follow one after another
      const util::Clock::time_point now = clock->now();
      if (now - last_message > kSilenceLimit || (!joined && now - join_time > kJoinLimit)) {
        co_return SessionError{kErrorNoReply};
      }
      ++ref;
      auto written = co_await write_within_limit(*transport, *clock, transport->write_text(heartbeat_message(ref)));
      if (!written) co_return SessionError{std::move(written.error().message)};
      continue;
    }

    std::optional<ReadResult> next = frames.try_recv();
    if (!next || next->kind == ReadResult::Kind::End) co_return SessionError{kErrorClosed};
    if (next->kind == ReadResult::Kind::Error) co_return SessionError{std::move(next->error.message)};

    last_message = clock->now();
    Frame& frame = next->frame;
    switch (frame.kind) {
      case FrameKind::Text: {
        TextOutcome outcome = classify_text(frame.payload, topic, joined);
        if (std::holds_alternative<text_outcome::Joined>(outcome)) {
          joined = true;
          const bool sent = co_await events.send(RealtimeEvent::Connected{});
          if (!sent) co_return SessionError{kErrorEventsClosed};
        } else if (std::holds_alternative<text_outcome::ChannelClosed>(outcome)) {
          co_return SessionError{kErrorChannelClosed};
        } else if (auto* event = std::get_if<RealtimeEvent>(&outcome)) {
          const bool sent = co_await events.send(std::move(*event));
          if (!sent) co_return SessionError{kErrorEventsClosed};
        }
        break;
      }
      case FrameKind::Ping: {
        auto written = co_await write_within_limit(*transport, *clock, transport->write_pong(std::move(frame.payload)));
        if (!written) co_return SessionError{std::move(written.error().message)};
        break;
      }
      case FrameKind::Close:
        co_return SessionError{kErrorClosed};
      case FrameKind::Binary:
      case FrameKind::Pong:
        break;
    }
  }
}

}  // namespace kelvra_core::realtime
