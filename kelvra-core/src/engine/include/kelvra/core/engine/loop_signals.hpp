#pragma once
// What wakes the engine loop besides its commands and timers, and the reconciliation it owes.
#include "kelvra/core/util/async/notify.hpp"

namespace kelvra_core::engine {

class LoopSignals {
 public:
  util::Notify claim_notify;    // notify_one: makes the loop claim jobs
  util::Notify revoke_notify;   // notify_one: makes the loop stop and the account go
  util::Notify listing_notify;  // notify_one: a printer listing the loop asked for is back

  // A reconciliation is owed: a claim's answer may have been lost, an in-flight list could not
  // be read, or a job task ended with its journal entry unsettled. The loop's next heartbeat
  // tick reconciles; the reconciliation that reads the in-flight list clears it.
  void owe_reconciliation() { reconcile_owed_ = true; }
  void clear_owed_reconciliation() { reconcile_owed_ = false; }
  bool reconciliation_owed() const { return reconcile_owed_; }

 private:
  bool reconcile_owed_ = false;
};

}  // namespace kelvra_core::engine
