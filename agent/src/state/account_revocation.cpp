/*
 * Handles a revoked account run. It takes the matching entry out of the view and drops the stored
 * record and token unless a newer pairing of the same computer is listed. It then sets the
 * window's notice, notifies and shows the window. The notice names the account while other
 * accounts remain, and otherwise speaks of the whole computer.
 */
#include "kelvra/agent/state/account_removal.hpp"

#include "account_forget.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"

namespace kelvra_agent::state {

void handle_account_revoked(const std::shared_ptr<Shared>& shared, AppHandle& app, std::string_view computer_id,
                            std::uint64_t generation) {
  std::optional<AccountEntry> removed;
  bool others_remain = false;
  {
    std::lock_guard lock(shared->view_mutex);
    auto& accounts = shared->view.accounts;
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
      // Matching the generation as well means a revocation of a replaced run finds nothing and
      // returns, leaving the newer run's entry in place.
      if (it->computer_id == computer_id && it->generation == generation) {
        removed.emplace(std::move(*it));
        accounts.erase(it);
        break;
      }
    }
    if (!removed) return;
    others_remain = !accounts.empty();
  }

  // Called with the view lock released, because this call takes the store lock before the view
  // lock.
  forget_unless_paired_again(*shared, computer_id);

  std::string long_text, short_text;
  if (others_remain) {
    // Falls back to the computer name when the email is missing or empty.
    const std::string& label = removed->account_email && !removed->account_email->empty() ? *removed->account_email
                                                                                          : removed->computer_name;
    long_text = tr_args("{account} hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.",
                        {{"account", isolated(label)}});
    short_text = tr_args("{account} hesabı bu bilgisayardan kaldırıldı.", {{"account", isolated(label)}});
  } else {
    long_text = tr("Bu bilgisayar Kelvra hesabından kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.");
    short_text = tr("Bu bilgisayar Kelvra hesabından kaldırıldı.");
  }
  {
    std::lock_guard lock(shared->view_mutex);
    shared->view.notice = std::move(long_text);
  }
  app.notifier().show(kNotificationTitle, short_text);
  app.show_window();
  publish_state(app, *shared);
}

}  // namespace kelvra_agent::state
