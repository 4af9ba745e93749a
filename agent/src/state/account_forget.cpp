/*
 * Decides whether a computer's stored record and token may go: under the store lock, the view is
 * checked for any listed run of that computer, and removal goes ahead only when there is none.
 */
#include "account_forget.hpp"

namespace kelvra_agent::state {

bool has_other_run(const ViewState& view, std::string_view computer_id) {
  for (const AccountEntry& e : view.accounts) {
    if (e.computer_id == computer_id) return true;
  }
  return false;
}

void forget_unless_paired_again(Shared& shared, std::string_view computer_id) {
  std::lock_guard store_lock(shared.account_store.lock);
  {
    std::lock_guard view_lock(shared.view_mutex);
    if (has_other_run(shared.view, computer_id)) return;
  }
  remove_account_locked(shared.account_store, computer_id);
}

}  // namespace kelvra_agent::state
