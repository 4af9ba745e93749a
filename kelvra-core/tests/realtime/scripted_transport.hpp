#pragma once
// A websocket stand-in for session tests: the test (or a small reply rule) plays the server,
// every write is recorded with the virtual time it was made at.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvra/core/realtime/transport.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/clock.hpp"

namespace kelvra_core::realtime::testing {

struct Written {
  enum class Kind { Text, Pong } kind;
  std::string data;
  util::Clock::time_point at;
};

class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {
    auto [tx, rx] = util::make_unbounded_channel<ReadResult>();
    incoming_tx_ = std::move(tx);
    incoming_rx_.emplace(std::move(rx));
    auto [stall_tx, stall_rx] = util::make_channel<int>(1);
    stall_tx_ = std::move(stall_tx);
    stall_rx_.emplace(std::move(stall_rx));
  }

  // --- the server's side ---
  void push(ReadResult result) { (void)incoming_tx_.try_send(std::move(result)); }
  void push_text(std::string text) { push(ReadResult::of(Frame{FrameKind::Text, std::move(text)})); }
  void push_frame(FrameKind kind, std::string payload = {}) {
    push(ReadResult::of(Frame{kind, std::move(payload)}));
  }

  // Called after each recorded write; may push replies.
  std::function<void(ScriptedTransport&, const Written&)> on_write;
  // Makes the write with this index (0 = the join) fail with this text.
  std::optional<std::size_t> fail_write_at;
  std::string fail_write_text = "Broken pipe";
  // The write with this index and every later one never completes: the server has stopped
  // reading. Such a write ends, failed, only once the connection is released.
  std::optional<std::size_t> stall_writes_from;

  // The writes left waiting by stall_writes_from.
  const std::vector<Written>& stalled() const { return stalled_; }

  const std::vector<Written>& written() const { return written_; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& w : written_) {
      if (w.kind == Written::Kind::Text) out.push_back(w.data);
    }
    return out;
  }
  bool closed() const { return closed_; }
  std::size_t reads() const { return reads_; }

  // --- Transport ---
  boost::asio::awaitable<ReadResult> read() override {
    std::optional<ReadResult> next = co_await incoming_rx_->recv();
    ++reads_;
    co_return next ? std::move(*next) : ReadResult::failed("connection released");
  }

  boost::asio::awaitable<util::Status<TransportError>> write_text(std::string text) override {
    return write(Written::Kind::Text, std::move(text));
  }

  boost::asio::awaitable<util::Status<TransportError>> write_pong(std::string payload) override {
    return write(Written::Kind::Pong, std::move(payload));
  }

  void close() override {
    closed_ = true;
    incoming_tx_ = {};  // the last sender: a pending read completes
    stall_tx_ = {};     // and so do stalled writes
  }

 private:
  boost::asio::awaitable<util::Status<TransportError>> write(Written::Kind kind, std::string data) {
    if (!closed_ && stall_writes_from && writes_ >= *stall_writes_from) {
      ++writes_;
      stalled_.push_back(Written{kind, std::move(data), clock_->now()});
      (void)co_await stall_rx_->recv();
      co_return util::Err(TransportError{"Operation canceled"});
    }
    co_return record(kind, std::move(data));
  }

  util::Status<TransportError> record(Written::Kind kind, std::string data) {
    if (closed_) return util::Err(TransportError{"write after close"});
    const std::size_t index = writes_++;
    if (fail_write_at && *fail_write_at == index) return util::Err(TransportError{fail_write_text});
    written_.push_back(Written{kind, std::move(data), clock_->now()});
    if (on_write) on_write(*this, written_.back());
    return util::Unit{};
  }

  std::shared_ptr<util::Clock> clock_;
  util::Sender<ReadResult> incoming_tx_;
  std::optional<util::Receiver<ReadResult>> incoming_rx_;
  std::vector<Written> written_;
  std::vector<Written> stalled_;
  util::Sender<int> stall_tx_;
  std::optional<util::Receiver<int>> stall_rx_;
  std::size_t writes_ = 0;
  std::size_t reads_ = 0;
  bool closed_ = false;
};

// Hands out the planned connections in order; with none left, connecting fails.
class ScriptedConnector final : public Connector {
 public:
  explicit ScriptedConnector(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

  // The next connection succeeds with this transport.
  std::shared_ptr<ScriptedTransport> plan_connection() {
    auto t = std::make_shared<ScriptedTransport>(clock_);
    plan_.push_back(t);
    return t;
  }
  // The next connection fails with this text.
  void plan_failure(std::string text) { plan_.push_back(TransportError{std::move(text)}); }

  std::string refusal = "Connection refused";
  const std::vector<std::string>& addresses() const { return addresses_; }
  const std::vector<util::Clock::time_point>& attempts() const { return attempts_; }

  boost::asio::awaitable<util::Result<std::shared_ptr<Transport>, TransportError>> connect(
      std::string address) override {
    addresses_.push_back(std::move(address));
    attempts_.push_back(clock_->now());
    if (plan_.empty()) co_return util::Err(TransportError{refusal});
    auto next = std::move(plan_.front());
    plan_.pop_front();
    if (auto* error = std::get_if<TransportError>(&next)) co_return util::Err(std::move(*error));
    co_return std::shared_ptr<Transport>(std::get<std::shared_ptr<ScriptedTransport>>(next));
  }

 private:
  std::shared_ptr<util::Clock> clock_;
  std::deque<std::variant<std::shared_ptr<ScriptedTransport>, TransportError>> plan_;
  std::vector<std::string> addresses_;
  std::vector<util::Clock::time_point> attempts_;
};

// Reply rules of a well-behaved server.
inline std::string join_reply(const std::string& topic_text, const std::string& status = "ok") {
  return R"({"event":"phx_reply","join_ref":"1","payload":{"response":{},"status":")" + status +
         R"("},"ref":"1","topic":")" + topic_text + R"("})";
}
inline std::string heartbeat_reply(const std::string& ref) {
  return R"({"event":"phx_reply","payload":{"response":{},"status":"ok"},"ref":")" + ref +
         R"(","topic":"phoenix"})";
}
inline std::string broadcast(const std::string& topic_text, const std::string& event,
                             const std::string& inner_payload = "{}") {
  return R"({"event":"broadcast","payload":{"event":")" + event + R"(","payload":)" +
         inner_payload + R"(,"type":"broadcast"},"ref":null,"topic":")" + topic_text + R"("})";
}

// Answers the join (with `topic_text`) and, when `heartbeats` is set, every heartbeat.
inline std::function<void(ScriptedTransport&, const Written&)> answering_server(
    std::string topic_text, bool heartbeats = true) {
  return [topic_text, heartbeats](ScriptedTransport& t, const Written& w) {
    if (w.kind != Written::Kind::Text) return;
    if (w.data.find("\"phx_join\"") != std::string::npos) {
      t.push_text(join_reply(topic_text));
    } else if (heartbeats && w.data.find("\"heartbeat\"") != std::string::npos) {
      const auto at = w.data.find("\"ref\":\"") + 7;
      t.push_text(heartbeat_reply(w.data.substr(at, w.data.find('"', at) - at)));
    }
  };
}

}  // namespace kelvra_core::realtime::testing
