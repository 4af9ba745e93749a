#include "kelvra/agent/main/setup.hpp"

#include <algorithm>

#include "kelvra/agent/main/agent_folders.hpp"
#include "kelvra/agent/main/device_description.hpp"
#include "kelvra/agent/main/service_settings.hpp"
#include "kelvra/agent/main/setup_steps.hpp"
#include "kelvra/agent/main/tray.hpp"
#include "kelvra/agent/main/window_commands.hpp"
#include "kelvra/agent/platform/secret_store.hpp"
#include "kelvra/agent/platform/system_info.hpp"
#include "kelvra/agent/state/agent_core.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_agent::main {

using kelvra_core::util::Err;
using kelvra_core::util::Status;
using kelvra_core::util::Unit;
namespace fs = std::filesystem;
namespace log = kelvra_core::util::log;

constexpr const char* kTarget = "kelvra_agent::main";

Status<std::string> setup_agent(state::AgentCore& core, const std::shared_ptr<Shell>& app, bool start_hidden) {
  const auto& env = platform::process_environment();
  // 1-4: policy, folders, service settings, the description of this computer.
  app->set_accessory_policy();
  auto folders = agent_folders(env);
  if (!folders) return Err(folders.error().message);
  if (auto created = create_agent_folders(*folders); !created) return Err(created.error().message);
  if (auto locked = hold_instance_lock(folders->data_dir); !locked) return Err(locked.error());
  bool config_from_file = false;
  auto config = read_backend_config(folders->data_dir, &config_from_file);
  if (!config) {
    // The message is the window's title line; the file and its fault follow it.
    const std::string cause = config.error().cause.value_or("");
    log::error(kTarget, "{}: {}", config.error().message, cause);
    return Err(config.error().message + "\n" + cause);
  }
  const std::string config_path = config_file(folders->data_dir).string();
  const std::string config_source = config_from_file
                                        ? "in " + config_path
                                        : "no readable " + config_path + "; the settings this agent was built with";
  if (auto reason = incomplete_setup_reason(*config, config_source)) log::warn(kTarget, "{}", *reason);
  auto device = describe_device(folders->data_dir, env, platform::system_info());
  if (!device) return Err(device.error().message);

  state::SharedParts parts;
  parts.data_dir = folders->data_dir;
  parts.spool_dir = folders->spool_dir;
  parts.backend_config = *config;
  parts.device_info = *device;
  parts.use_keychain = true;
  parts.secrets = platform::secret_service_store(std::string(state::kSecretService));
  // 8: the power channel is made with the shared state; the core's runtime runs every task.
  core.open(std::move(parts));
  core.start();

  // 5: the stored accounts, each with its token where one was found.
  auto pending = core.stored_accounts();
  const bool any_token = std::any_of(pending.begin(), pending.end(),
                                     [](const state::Registration& r) { return !r.device_token.empty(); });
  // 6, 7: leftovers of an earlier run.
  clean_spool_folder(folders->spool_dir);
  if (pending.size() == 1 && any_token) {
    migrate_single_journal(folders->data_dir,
                           kelvra_core::engine::journal_path(folders->data_dir, pending.front().computer_id));
  }
  // 9: the shell is the session's front end.
  core.attach(app);

  // 10-13: login item, tray.
  initialise_login_item(app->login_item(), folders->data_dir);
  auto tray = app->build_tray(tray_layout(core, app));
  if (!tray) return Err(tray.error());
  core.set_tray(*tray);

  // 14-16: sleep and wake, the tasks, the window.
  core.start_tasks(std::move(pending));
  // An account without a token is listed, but a start at login without any usable account
  // still shows the window.
  if (!start_hidden || !core.is_paired() || !any_token) show_main_window(*app);
  return Unit{};
}

ShellHandlers agent_handlers(state::AgentCore& core, bool start_hidden) {
  ShellHandlers handlers;
  handlers.on_command = [&core](const std::shared_ptr<Shell>&, WindowInvocation call) {
    return handle_window_command(core, std::move(call));
  };
  handlers.setup = [&core, start_hidden](const std::shared_ptr<Shell>& app) {
    return setup_agent(core, app, start_hidden);
  };
  handlers.on_window_event = [](const std::shared_ptr<Shell>& app, const WindowEvent& event) {
    on_window_event(*app, event);
  };
  handlers.on_second_instance = [](const std::shared_ptr<Shell>& app) { on_second_instance(*app); };
  handlers.on_quit_request = [&core](const std::shared_ptr<Shell>& app) { on_tray_menu_event(core, *app, "quit"); };
  handlers.on_exit = [&core] { core.stop(); };
  return handlers;
}

}  // namespace kelvra_agent::main
