#pragma once
// The websocket as the realtime session sees it: open a connection, read frames one at a time,
// write texts and pongs, drop the connection. One implementation speaks to real sockets
// (websocket_client.hpp); tests drive the session through a scripted one.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::realtime {

// A failure of the websocket client, with its text.
struct TransportError {
  std::string message;
};

enum class FrameKind { Text, Binary, Ping, Pong, Close };

struct Frame {
  FrameKind kind;
  std::string payload;
};


// One read: a frame, the end of the stream, or a receive error.
struct ReadResult {
  enum class Kind { Frame, End, Error } kind;
  Frame frame{FrameKind::Text, {}};
  TransportError error{};

  static ReadResult of(Frame f) { return {Kind::Frame, std::move(f), {}}; }
  static ReadResult end() { return {Kind::End, {}, {}}; }
  static ReadResult failed(std::string message) { return {Kind::Error, {}, {std::move(message)}}; }
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The next frame. At most one read is outstanding at a time; a read may stay outstanding
  // while writes go on. After close() an outstanding read completes (with an error).
  virtual boost::asio::awaitable<ReadResult> read() = 0;

  // Writes one text frame; completes once written.
  virtual boost::asio::awaitable<util::Status<TransportError>> write_text(std::string text) = 0;

  // Writes a pong frame with this payload; completes once written.
  virtual boost::asio::awaitable<util::Status<TransportError>> write_pong(std::string payload) = 0;

  // Releases the connection at once, without a close frame of our own.
  virtual void close() = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;

  // Opens a websocket to a "ws://" or "wss://" address (plain client handshake, no headers
  // of our own).
  virtual boost::asio::awaitable<util::Result<std::shared_ptr<Transport>, TransportError>> connect(
      std::string address) = 0;
};

}  // namespace kelvra_core::realtime
