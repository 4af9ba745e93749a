// The realtime channel against an in-process websocket server on 127.0.0.1:
//  1. latency from a broadcast written by the server to the RealtimeEvent taken from the
//     event channel (one broadcast at a time, the next once the previous one arrived);
//  2. CPU time of an idle joined session (heartbeats answered) over ten minutes, in virtual
//     time by default or in real time with --real-idle SECONDS.
// Usage: realtime_bench [--broadcasts N] [--real-idle SECONDS]
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvra/core/realtime/session.hpp"
#include "kelvra/core/realtime/websocket_client.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "virtual_clock.hpp"
#include "kelvra/core/util/async/notify.hpp"
#include "throw_count.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;
using namespace kelvra_core;

// Every join reply and broadcast the test server writes uses this topic.
const std::string kTopic = "realtime:agent:bench";

// A broadcast frame whose inner payload carries the job_id i as a string. The client side turns it
// back into an index with stoul to fill taken[i].
std::string broadcast(std::size_t i) {
  return R"({"topic":")" + kTopic +
         R"(","event":"broadcast","payload":{"type":"broadcast","event":"cancel","payload":{"job_id":")" +
         std::to_string(i) + R"("}},"ref":null})";
}

// An ok phx_reply for the given topic that echoes the given ref.
std::string reply(const std::string& topic, const std::string& ref) {
  return R"({"topic":")" + topic + R"(","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":")" +
         ref + R"("})";
}

// Returns the string after "ref":" up to the next quote, skipping the 7 characters of that key;
// for ..."ref":"42"} it returns "42". A missing or unquoted (null) ref yields an empty string.
std::string ref_of(const std::string& text) {
  const auto at = text.find("\"ref\":\"");
  if (at == std::string::npos) return {};
  return text.substr(at + 7, text.find('"', at + 7) - at - 7);
}

// One websocket connection served on its own thread.
struct Server {
  // The acceptor binds port 0, so the system picks a free port, and port() reads it back.
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  // Atomic because the server thread increments it while the main thread polls it.
  std::atomic<std::size_t> heartbeats{0};
  std::thread thread;

  unsigned short port() const { return acceptor.local_endpoint().port(); }
  // The caller must spawn the serving coroutine before this. An io_context with no work makes
  // run() return at once.
  void run() {
    thread = std::thread([this] { io.run(); });
  }
  // stop() makes run() return even with a read still pending, so the join cannot hang.
  ~Server() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// Answers the join, then writes `count` broadcasts, each once `arrived` says the previous one
// reached the client. Heartbeats are read and not answered (the run is far shorter than 55 s).
awaitable<void> serve_broadcasts(Server& s, std::size_t count, util::Notify& arrived,
                                 std::vector<Clock::time_point>& written) {
  // Accepts exactly one connection. TCP_NODELAY keeps small frames from being held back, which
  // would add to the measured latency.
  websocket::stream<tcp::socket> ws(co_await s.acceptor.async_accept(net::use_awaitable));
  ws.next_layer().set_option(tcp::no_delay(true));
  co_await ws.async_accept(net::use_awaitable);
  beast::flat_buffer buffer;
  // Reads the join and discards it, then replies with ref "1" without reading the join's own ref.
  co_await ws.async_read(buffer, net::use_awaitable);
  buffer.consume(buffer.size());
  co_await ws.async_write(net::buffer(reply(kTopic, "1")), net::use_awaitable);
  // A separate reader drains every client frame, heartbeats included, while the loop below only
  // writes. Beast allows one read and one write outstanding on a stream at once.
  net::co_spawn(co_await net::this_coro::executor,
                [&ws]() -> awaitable<void> {
                  beast::flat_buffer drain;
                  for (;;) {
                    co_await ws.async_read(drain, net::use_awaitable);
                    drain.consume(drain.size());
                  }
                },
                net::detached);
  // The client signals once on Connected and again after every Cancel it takes, so each wait pairs
  // with one client signal.
  co_await arrived.notified();  // Connected
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = broadcast(i);
    // The timestamp is taken before the write, so the write's own cost counts toward the latency.
    written[i] = Clock::now();
    co_await ws.async_write(net::buffer(text), net::use_awaitable);
    co_await arrived.notified();
  }
  // Pairs with the client's extra signal after its loop, keeping ws alive until the client has
  // finished.
  co_await arrived.notified();  // the client says it is done
}

// Answers the join and every heartbeat.
awaitable<void> serve_idle(Server& s) {
  websocket::stream<tcp::socket> ws(co_await s.acceptor.async_accept(net::use_awaitable));
  ws.next_layer().set_option(tcp::no_delay(true));
  co_await ws.async_accept(net::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, net::use_awaitable);
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Plain substring tests on the raw frame tell the join from a heartbeat.
    if (text.find("\"phx_join\"") != std::string::npos) {
      co_await ws.async_write(net::buffer(reply(kTopic, "1")), net::use_awaitable);
    } else if (text.find("\"heartbeat\"") != std::string::npos) {
      // Heartbeats are answered on the "phoenix" topic with the heartbeat's own ref echoed back.
      co_await ws.async_write(net::buffer(reply("phoenix", ref_of(text))), net::use_awaitable);
      ++s.heartbeats;
    }
  }
}

// Stores the session result's message through error, so the string must outlive the session's
// io_context run.
awaitable<void> run_session(api::RealtimeConfig config, util::Sender<realtime::RealtimeEvent> tx,
                            realtime::RealtimeEnv env, std::string* error) {
  *error = (co_await realtime::realtime_session(std::move(config), std::move(tx), std::move(env))).message;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CLOCK_THREAD_CPUTIME_ID counts only the calling thread's CPU time, so callers read it on the
// thread that runs the client.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void latency(std::size_t count) {
  Server server;
  util::Notify arrived;
  // Both vectors are indexed by broadcast number: written is filled on the server thread, taken on
  // the client thread.
  std::vector<Clock::time_point> written(count), taken(count);
  net::co_spawn(server.io, serve_broadcasts(server, count, arrived, written), net::detached);
  server.run();

  net::io_context client;
  auto [tx, rx] = util::make_channel<realtime::RealtimeEvent>(32);
  std::string error;
  const api::RealtimeConfig config{"http://127.0.0.1:" + std::to_string(server.port()), "k", "agent:bench"};
  net::co_spawn(client, run_session(config, std::move(tx), {realtime::make_websocket_connector(), util::real_clock(), {}}, &error),
                net::detached);
  std::size_t received = 0;
  bool connected = false;
  net::co_spawn(client,
                [&]() -> awaitable<void> {
                  for (;;) {
                    std::optional<realtime::RealtimeEvent> event = co_await rx.recv();
                    if (!event) break;
                    const auto now = Clock::now();
                    if (const auto* cancel = event->get_if<realtime::RealtimeEvent::Cancel>()) {
                      // The job_id parses back to the broadcast index, since broadcast(i) put i
                      // there.
                      taken[std::stoul(cancel->job_id)] = now;
                      ++received;
                    } else if (event->is<realtime::RealtimeEvent::Connected>()) {
                      connected = true;
                    }
                    // Every event, Connected included, releases one server wait; without it the
                    // server would never write the next broadcast.
                    arrived.notify_one();
                    if (received == count) break;
                  }
                  // The extra signal releases the server's final wait. client.stop() then ends
                  // run() even though the session is still running.
                  arrived.notify_one();
                  client.stop();
                },
                net::detached);
  client.run();
  // Fails unless the session connected and every broadcast arrived.
  if (!connected || received != count) {
    std::fprintf(stderr, "latency run failed: %zu of %zu broadcasts (%s)\n", received, count, error.c_str());
    std::exit(1);
  }
  std::vector<double> lat(count);
  for (std::size_t i = 0; i < count; ++i) lat[i] = ms(taken[i] - written[i]);
  std::sort(lat.begin(), lat.end());
  // Quantile index is floor(q·count) capped at count−1. With 10000 broadcasts, q = 0.99 picks
  // index 9900 and 0.5 picks 5000; with one broadcast both pick index 0.
  const auto at = [&](double q) { return lat[std::min(count - 1, static_cast<std::size_t>(q * static_cast<double>(count)))]; };
  std::printf("broadcast -> RealtimeEvent over %zu broadcasts: median %.3f ms, p99 %.3f ms, max %.3f ms\n", count,
              at(0.5), at(0.99), lat.back());
}

void idle_virtual() {
  // The exception count taken before the run is subtracted at the end, so only this run's
  // exceptions are reported.
  const std::size_t thrown_before = kelvra_bench::exceptions_thrown();
  Server server;
  net::co_spawn(server.io, serve_idle(server), net::detached);
  server.run();

  auto clock = std::make_shared<util::VirtualClock>();
  net::io_context client;
  // The work guard keeps client.run() on the I/O thread from returning before the session is
  // spawned below.
  auto work = net::make_work_guard(client);
  auto [tx, rx] = util::make_channel<realtime::RealtimeEvent>(32);
  std::string error;
  const api::RealtimeConfig config{"http://127.0.0.1:" + std::to_string(server.port()), "k", "agent:bench"};
  std::atomic<double> cpu_start{0}, cpu_end{0};
  std::thread io_thread([&] {
    // Read on the I/O thread itself, since the CPU clock is per thread.
    cpu_start = thread_cpu_seconds();
    client.run();
  });
  net::co_spawn(client, run_session(config, std::move(tx), {realtime::make_websocket_connector(), clock, {}}, &error),
                net::detached);
  // Polls the server's heartbeat count in real time, giving up after 10 s.
  const auto wait_heartbeats = [&](std::size_t n) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (server.heartbeats < n) {
      if (Clock::now() > limit) {
        std::fprintf(stderr, "idle run failed at heartbeat %zu (%s)\n", n, error.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // The session is expected to send a heartbeat right after joining, so the first one needs no
  // clock advance.
  wait_heartbeats(1);  // joined, first heartbeat at once
  // Ten minutes in 25-second ticks; each heartbeat is answered before time moves on.
  for (std::size_t tick = 1; tick <= 24; ++tick) {
    // 24 ticks of 25 s make 600 s of virtual time; with the first heartbeat that gives the 25
    // answered heartbeats printed below.
    clock->advance(std::chrono::seconds(25));
    wait_heartbeats(tick + 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last reply is read
  // Posting runs the CPU reading and the stop on the I/O thread, the only thread whose CPU time is
  // wanted.
  net::post(client, [&] {
    cpu_end = thread_cpu_seconds();
    client.stop();
  });
  io_thread.join();
  std::printf("idle joined session, 10 min of virtual time (25 heartbeats answered): %.3f ms CPU on the client thread%s\n",
              (cpu_end - cpu_start) * 1000.0, error.empty() ? "" : (" (ended: " + error + ")").c_str());
  std::printf("exceptions thrown in the idle session: %zu\n", kelvra_bench::exceptions_thrown() - thrown_before);
  (void)rx;
}

void idle_real(int seconds) {
  Server server;
  net::co_spawn(server.io, serve_idle(server), net::detached);
  server.run();
  net::io_context client;
  auto [tx, rx] = util::make_channel<realtime::RealtimeEvent>(32);
  std::string error;
  const api::RealtimeConfig config{"http://127.0.0.1:" + std::to_string(server.port()), "k", "agent:bench"};
  net::co_spawn(client, run_session(config, std::move(tx), {realtime::make_websocket_connector(), util::real_clock(), {}}, &error),
                net::detached);
  // One timer ends the run, so that the thread sleeps in the reactor between the session's
  // own wake-ups (run_for would wake it every second).
  net::steady_timer stop(client, std::chrono::seconds(seconds));
  // Any completion, cancellation included, stops the client.
  stop.async_wait([&](const boost::system::error_code&) { client.stop(); });
  const double start = thread_cpu_seconds();
  client.run();
  // The client runs on the main thread here, so the main thread's CPU time is the session's.
  const double used = thread_cpu_seconds() - start;
  std::printf("idle joined session, %d s of real time (%zu heartbeats answered): %.3f ms CPU%s\n", seconds,
              server.heartbeats.load(), used * 1000.0, error.empty() ? "" : (" (ended: " + error + ")").c_str());
  (void)rx;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t broadcasts = 10000;
  int real_idle = 0;
  // Reads flag/value pairs. A trailing flag without a value and any unknown flag are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--broadcasts") == 0) broadcasts = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--real-idle") == 0) real_idle = std::atoi(argv[i + 1]);
  }
  // A 100-broadcast run first warms the connection path; only the second run reflects the
  // requested count.
  latency(100);  // warm-up
  latency(broadcasts);
  if (real_idle > 0) {
    idle_real(real_idle);
  } else {
    idle_virtual();
  }
  return 0;
}
