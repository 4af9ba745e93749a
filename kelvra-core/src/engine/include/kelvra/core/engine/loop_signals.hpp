#pragma once
// What wakes the engine loop besides its commands and timers, and the reconciliation it owes.
#include <boost/asio/awaitable.hpp>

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

  // The engine's loop has returned. Its job tasks end at their next wait and leave the journal
  // as it is, so that the account's next run (which waits for this engine to be gone) takes
  // their entries over at its start. For good.
  void stop() {
    stopped_ = true;
    stop_notify_.notify_one();  // never taken: every later wait_stopped() completes at once
  }
  bool stopped() const { return stopped_; }
  // Completes once the engine has stopped. As the losing side of `||` (every pause and turn of
  // a job task) it just ends, without an exception: callers ask stopped() afterwards.
  boost::asio::awaitable<void> wait_stopped() const { return stop_notify_.wait_ready(util::cancel_quietly); }

 private:
  bool reconcile_owed_ = false;
  bool stopped_ = false;
  util::Notify stop_notify_;
};

}  // namespace kelvra_core::engine
