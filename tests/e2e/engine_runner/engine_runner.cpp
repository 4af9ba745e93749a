// engine_runner: the agent without its window, for the end-to-end tests. A thin front end over
// the agent's own core (AgentCore, add_account, the account engine task and its companions),
// so the crash tests exercise what ships.
//
//   engine_runner --data-dir D --spool-dir S --service-url URL --anon-key K
//                 [--device-token T --computer-id ID
//                  [--realtime-url U --realtime-key K --realtime-topic T]] [--install-id I]
//
// With a device token and computer id, that one account runs (its realtime settings are used
// only when the session request fails, as stored ones are). Without them, every account
// stored in the data folder that has a token file runs, side by side, as at the agent's start.
// Log lines (the window state included) go to standard output. SIGTERM or SIGINT stops every
// engine politely (EngineCommand::Stop); the tests mostly kill it with SIGKILL instead.
//
// Exit codes, once every account's run has ended: 0 the engines stopped, 2 bad arguments,
// 3 revoked, 4 no temporary print folder, 5 no account to run.
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelvra/agent/state/accounts.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/core/api/device_info.hpp"
#include "kelvra/core/platform/platform_name.hpp"
#include "kelvra/core/util/build_config.hpp"
#include "kelvra/core/util/log.hpp"

namespace {

namespace api = kelvra_core::api;
namespace engine = kelvra_core::engine;
namespace log = kelvra_core::util::log;
namespace state = kelvra_agent::state;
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
            take("device-token", o.device_token, false) && take("computer-id", o.computer_id, false) &&
            take("realtime-url", o.realtime.url, false) && take("realtime-key", o.realtime.key, false) &&
            take("realtime-topic", o.realtime.topic, false) && take("install-id", o.install_id, false);
  if (!ok) return false;
  if (!values.empty()) {
    std::cerr << "engine_runner: unknown option --" << values.begin()->first << "\n";
    return false;
  }
  if (o.device_token.empty() != o.computer_id.empty()) {
    std::cerr << "engine_runner: --device-token and --computer-id go together\n";
    return false;
  }
  o.data_dir = data_dir;
  o.spool_dir = spool_dir;
  return true;
}

class NoLoginItem final : public kelvra_agent::platform::LoginItem {
 public:
  util::Status<std::string> enable() override { return util::Err(std::string("headless")); }
  util::Status<std::string> disable() override { return util::Err(std::string("headless")); }
  util::Result<bool, std::string> is_enabled() override { return false; }
};

class NoUrlOpener final : public kelvra_agent::platform::UrlOpener {
 public:
  util::Status<std::string> open(std::string_view) override { return util::Err(std::string("headless")); }
};

class LogNotifier final : public kelvra_agent::platform::Notifier {
 public:
  void show(std::string_view summary, std::string_view body) override {
    log::info(kTarget, "notification: {}: {}", summary, body);
  }
};

// The application handle without a display: the window's events go to the log.
class HeadlessApp final : public state::AppHandle {
 public:
  std::shared_ptr<state::Shared> shared_state() override { return shared_; }
  void manage(std::shared_ptr<state::Shared> shared) override { shared_ = std::move(shared); }
  void run_on_main_thread(std::function<void()> work) override { work(); }
  void emit(std::string_view event, std::string payload_json) override {
    log::info(kTarget, "{}: {}", event, payload_json);
  }
  void show_window() override {}
  void hide_window() override {}
  kelvra_agent::platform::LoginItem& login_item() override { return login_; }
  kelvra_agent::platform::UrlOpener& url_opener() override { return urls_; }
  kelvra_agent::platform::Notifier& notifier() override { return notifier_; }
  void exit(int code) override { leave(code); }

  static void leave(int code) {
    // Job tasks and companion tasks may still be in the middle of a call, as at the agent's
    // quit: leave without unwinding them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }

 private:
  std::shared_ptr<state::Shared> shared_;
  NoLoginItem login_;
  NoUrlOpener urls_;
  LogNotifier notifier_;
};

int exit_code(state::AccountRunEnd end) {
  switch (end) {
    case state::AccountRunEnd::Stopped: return 0;
    case state::AccountRunEnd::Revoked:
    case state::AccountRunEnd::RevokedAtStart: return 3;
    case state::AccountRunEnd::NoTempFolder: return 4;
  }
  return 1;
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

  std::vector<state::Registration> accounts;
  // Counts the runs still going; the last one to end decides the exit code.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto worst = std::make_shared<std::atomic<int>>(0);

  state::SharedParts parts;
  parts.data_dir = options.data_dir;
  parts.spool_dir = options.spool_dir;
  parts.backend_config = api::BackendConfig{options.service_url, options.anon_key};
  parts.device_info = api::DeviceInfo{std::string(kelvra_core::platform::kPlatformName), std::nullopt, std::nullopt,
                                      util::build::kAgentVersion, options.install_id, std::nullopt};
  parts.use_keychain = false;
  parts.services.run_ended = [running, worst](const std::string& id, std::uint64_t, state::AccountRunEnd end) {
    const int code = exit_code(end);
    log::info(kTarget, "account {} ended (exit code {})", id, code);
    if (code > worst->load()) worst->store(code);
    if (running->fetch_sub(1) == 1) HeadlessApp::leave(worst->load());
  };
  state::AgentCore core(std::move(parts));
  auto shared = core.shared();

  if (!options.computer_id.empty()) {
    accounts.push_back(state::Registration{options.computer_id, "", options.realtime, std::nullopt, options.device_token});
  } else {
    accounts = state::load_accounts_with_tokens(shared->account_store);
  }
  if (accounts.empty()) {
    std::cerr << "engine_runner: no account to run\n";
    return 5;
  }
  running->store(static_cast<int>(accounts.size()));
  log::info(kTarget, "starting {} account(s)", accounts.size());

  auto app = std::make_shared<HeadlessApp>();
  app->manage(shared);
  shared->pending_accounts = std::move(accounts);

  boost::asio::signal_set signals(core.io_context(), SIGTERM, SIGINT);
  signals.async_wait([shared](const boost::system::error_code& error, int) {
    if (error) return;
    std::vector<util::Sender<engine::EngineCommand>> senders;
    {
      std::lock_guard lock(shared->view_mutex);
      for (const auto& entry : shared->view.accounts) senders.push_back(entry.command_tx);
    }
    for (const auto& tx : senders) (void)tx.try_send(engine::EngineCommand::Stop{});
  });

  state::start_agent_tasks(shared, app);
  core.run_here();  // the main thread is the runtime's one thread
  return 0;
}
