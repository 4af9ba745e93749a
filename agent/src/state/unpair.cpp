#include "kelvra/agent/state/account_removal.hpp"

#include "account_forget.hpp"
#include "kelvra/agent/state/ui_state.hpp"

namespace kelvra_agent::state {

namespace engine = kelvra_core::engine;
namespace util = kelvra_core::util;

boost::asio::awaitable<void> unpair(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app,
                                    std::string computer_id) {
  std::string token;
  util::Sender<engine::EngineCommand> commands;
  std::uint64_t generation = 0;
  bool found = false;
  bool reachable = true;
  {
    std::lock_guard lock(shared->view_mutex);
    for (const AccountEntry& e : shared->view.accounts) {
      if (e.computer_id == computer_id) {
        token = e.device_token;
        commands = e.command_tx;
        generation = e.generation;
        reachable = !e.needs_action;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    publish_state(*app, *shared);
    co_return;
  }
  // An account whose token cannot be sent is only forgotten here: the service is not told.
  if (reachable) {
    auto service = shared->services.connect(shared->backend_config, std::move(token));
    (void)co_await service.session->unpair_computer();  // removed here whatever the service says
  }
  (void)co_await commands.send(engine::EngineCommand::Stop{});

  // On the pool: the keyring and the files may take long, and the store lock may be held by a
  // pairing that waits for the keyring; the runtime thread carries every engine.
  auto forget = [shared, computer_id, generation] {
    // Only the run this removal started with goes; a pairing made meanwhile stays, with its
    // stored record and token.
    std::lock_guard store_lock(shared->account_store.lock);
    bool paired_again = false;
    {
      std::lock_guard view_lock(shared->view_mutex);
      auto& accounts = shared->view.accounts;
      std::erase_if(accounts, [&](const AccountEntry& e) {
        return e.computer_id == computer_id && e.generation == generation;
      });
      paired_again = has_other_run(shared->view, computer_id);
    }
    if (!paired_again) remove_account_locked(shared->account_store, computer_id);
  };
  co_await shared->services.blocking->run(std::move(forget));
  commands = {};
  publish_state(*app, *shared);
}

}  // namespace kelvra_agent::state
