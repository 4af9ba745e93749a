// engine_runner: runs one account's job engine for real, for the end-to-end tests.
//
// It does what the agent's account engine task does, minus the window state: the service
// client with the account's device token, the session (heartbeat interval and realtime
// settings), the CUPS back end, the account's journal in the data folder, the temporary print
// folder under the spool folder, the realtime supervisor feeding the engine's command channel,
// and Engine::run until the engine stops. Everything comes from the command line:
//
//   engine_runner --data-dir D --spool-dir S --service-url URL --anon-key K
//                 --device-token T --computer-id ID
//                 [--realtime-url U --realtime-key K --realtime-topic T] [--install-id I]
//
// The realtime settings are used only when the session request fails (as the stored ones
// are). Log lines go to standard output. SIGTERM or SIGINT stops the engine politely
// (EngineCommand::Stop); the tests mostly kill it with SIGKILL instead.
//
// Exit codes: 0 the engine stopped, 2 bad arguments, 3 revoked, 4 no temporary print folder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvra/core/api/api_client.hpp"
#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/device_info.hpp"
#include "kelvra/core/api/realtime_config.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/platform/platform_name.hpp"
#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "kelvra/core/realtime/event.hpp"
#include "kelvra/core/realtime/supervisor.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/watch.hpp"
#include "kelvra/core/util/build_config.hpp"
#include "kelvra/core/util/log.hpp"
#include "kelvra/core/util/sanitize_id.hpp"

namespace {

namespace api = kelvra_core::api;
namespace engine = kelvra_core::engine;
namespace log = kelvra_core::util::log;
namespace realtime = kelvra_core::realtime;
namespace util = kelvra_core::util;

constexpr std::string_view kTarget = "kelvra_e2e::engine_runner";

struct Options {
  std::filesystem::path data_dir;
  std::filesystem::path spool_dir;
  std::string service_url;
  std::string anon_key;
  std::string device_token;
  std::string computer_id;
  api::RealtimeConfig realtime;
  std::string install_id = "e2e-install";
};

bool parse_options(int argc, char** argv, Options& o) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << "engine_runner: bad argument " << name << "\n";
      return false;
    }
    values[name.substr(2)] = argv[i + 1];
  }
  auto take = [&](const char* name, std::string& out, bool required) {
    auto it = values.find(name);
    if (it == values.end()) {
      if (required) std::cerr << "engine_runner: --" << name << " is required\n";
      return !required;
    }
    out = it->second;
    values.erase(it);
    return true;
  };
  std::string data_dir, spool_dir;
  bool ok = take("data-dir", data_dir, true) && take("spool-dir", spool_dir, true) &&
            take("service-url", o.service_url, true) && take("anon-key", o.anon_key, true) &&
            take("device-token", o.device_token, true) && take("computer-id", o.computer_id, true) &&
            take("realtime-url", o.realtime.url, false) && take("realtime-key", o.realtime.key, false) &&
            take("realtime-topic", o.realtime.topic, false) && take("install-id", o.install_id, false);
  if (!ok) return false;
  if (!values.empty()) {
    std::cerr << "engine_runner: unknown option --" << values.begin()->first << "\n";
    return false;
  }
  o.data_dir = data_dir;
  o.spool_dir = spool_dir;
  return true;
}

std::string describe_status(const engine::EngineStatus& status) {
  std::string text = "jobs [";
  for (std::size_t i = 0; i < status.active_jobs.size(); ++i) {
    if (i) text += ", ";
    text += status.active_jobs[i].id + ":" + status.active_jobs[i].phase;
  }
  text += "] connected ";
  text += status.connected ? "yes" : "no";
  if (status.last_error) text += " last error: " + *status.last_error;
  return text;
}

// Logs every change of the engine's published status, so a failing test shows what happened.
boost::asio::awaitable<void> log_status(util::WatchReceiver<engine::EngineStatus> status) {
  for (;;) {
    const bool more = co_await status.changed();
    if (!more) co_return;
    log::info(kTarget, "status: {}", describe_status(status.borrow_and_update()));
  }
}

// Hands every realtime event to the engine as a command, as the agent's forwarder does.
boost::asio::awaitable<void> forward_events(util::Receiver<realtime::RealtimeEvent> events,
                                            util::Sender<engine::EngineCommand> commands) {
  for (;;) {
    std::optional<realtime::RealtimeEvent> event = co_await events.recv();
    if (!event) co_return;
    engine::EngineCommand command = engine::EngineCommand::Realtime{std::move(*event)};
    const bool sent = co_await commands.send(std::move(command));
    if (!sent) co_return;
  }
}

// The account engine task without the window: returns the exit code.
boost::asio::awaitable<int> run_account(Options o, std::shared_ptr<util::BlockingPool> pool,
                                        util::Sender<engine::EngineCommand> commands_tx,
                                        util::Receiver<engine::EngineCommand> commands_rx) {
  auto executor = co_await boost::asio::this_coro::executor;

  auto client = std::make_shared<api::ApiClient>(
      api::ApiClient::create(api::BackendConfig{o.service_url, o.anon_key}).with_token(o.device_token));

  engine::EngineConfig config;
  api::RealtimeConfig realtime_config = o.realtime;
  auto session = co_await client->fetch_session();
  if (session.ok()) {
    const auto seconds = std::clamp<std::uint64_t>(session.value().heartbeat_seconds, 20, 600);
    config.heartbeat_interval = std::chrono::seconds(seconds);
    realtime_config = session.value().realtime;
  } else if (session.error().is<api::ApiError::Revoked>()) {
    log::error(kTarget, "revoked at start");
    co_return 3;
  } else {
    log::warn(kTarget, "session: {}; using the given realtime settings", session.error().to_string());
  }

  auto backend = std::make_shared<kelvra_core::printing::cups::CupsBackend>();
  engine::Journal journal = engine::journal_load(engine::journal_path(o.data_dir, o.computer_id));

  const std::filesystem::path temp_dir = o.spool_dir / util::sanitize_id(o.computer_id);
  std::error_code ec;
  std::filesystem::create_directories(temp_dir, ec);
  if (ec) {
    log::error(kTarget, "temp area: {}", ec.message());
    co_return 4;
  }

  api::DeviceInfo device{std::string(kelvra_core::platform::kPlatformName), std::nullopt, std::nullopt,
                         util::build::kAgentVersion, o.install_id, std::nullopt};
  auto [status_tx, status_rx] = util::make_watch(engine::EngineStatus{});
  auto eng = std::make_shared<engine::Engine>(engine::EngineParts{temp_dir, std::move(device), config, client,
                                                                  backend, std::move(status_tx),
                                                                  std::move(journal), util::real_clock(),
                                                                  std::move(pool)});

  auto [events_tx, events_rx] = util::make_channel<realtime::RealtimeEvent>(32);
  if (!realtime_config.url.empty()) {
    boost::asio::co_spawn(executor, realtime::realtime_supervisor(realtime_config, std::move(events_tx)),
                          boost::asio::detached);
  }
  boost::asio::co_spawn(executor, forward_events(std::move(events_rx), commands_tx), boost::asio::detached);
  boost::asio::co_spawn(executor, log_status(std::move(status_rx)), boost::asio::detached);
  commands_tx = {};  // the signal handler and the forwarder keep their own senders

  log::info(kTarget, "engine starting for {} (heartbeat {} s)", o.computer_id,
            std::chrono::duration_cast<std::chrono::seconds>(config.heartbeat_interval).count());
  const bool revoked = co_await engine::Engine::run(eng, std::move(commands_rx));
  log::info(kTarget, "engine stopped (revoked: {})", revoked ? "yes" : "no");
  co_return revoked ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  try {
    log::install();
  } catch (const std::exception& e) {
    std::cerr << "engine_runner: logger: " << e.what() << "\n";
    return 1;
  }

  auto pool = std::make_shared<util::BlockingPool>();
  boost::asio::io_context io;
  auto [commands_tx, commands_rx] = util::make_channel<engine::EngineCommand>(engine::kCommandChannelCapacity);

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([tx = commands_tx](const boost::system::error_code& error, int) {
    if (!error) (void)tx.try_send(engine::EngineCommand::Stop{});
  });

  boost::asio::co_spawn(io, run_account(std::move(options), pool, std::move(commands_tx), std::move(commands_rx)),
                        [](std::exception_ptr error, int code) {
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              std::cerr << "engine_runner: " << e.what() << "\n";
                            }
                            code = 1;
                          }
                          // Job tasks and companion tasks may still be in the middle of a call,
                          // as at the agent's quit: leave without unwinding them.
                          std::fflush(stdout);
                          std::fflush(stderr);
                          std::_Exit(code);
                        });

  // A few worker threads, as the agent's runtime has.
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return 0;
}
