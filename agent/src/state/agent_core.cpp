#include "kelvra/agent/state/agent_core.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kelvra/agent/state/accounts.hpp"
#include "kelvra/agent/state/engine_commands.hpp"
#include "kelvra/agent/state/texts.hpp"

namespace kelvra_agent::state {

namespace {

// The hand-overs' pool: an `lp` waits up to 15 minutes for a frozen spooler, so hand-overs get
// threads of their own and never take the ones that journal writes, listings and look-ups of
// every account need. Each engine runs at most 4 jobs, each with one hand-over at a time, so
// this is far above what the engines ask; a hand-over that had to queue would hold its
// account's journal meanwhile.
constexpr std::size_t kHandoverThreads = 64;

// The window's notice when the stored list of accounts could not be read at start.
constexpr const char* kDamagedAccountListText =
    "Kayıtlı hesaplar okunamadı. Bozuk liste veri klasöründe ayrı bir dosyada saklandı; hesaplarınızı yeniden "
    "eşleştirin.";

}  // namespace

// One runtime thread: the engines only wait (blocking work goes to the pool, transfers are
// driven by this runtime's reactor), so more threads would only hand each event from one to the
// next; and the engines' owners, reached from this thread alone, take no lock.
AgentCore::AgentCore()
    : io_(1),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(std::make_shared<kelvra_core::util::BlockingPool>()),
      handovers_(std::make_shared<kelvra_core::util::BlockingPool>(kHandoverThreads)) {}

AgentCore::AgentCore(SharedParts parts) : AgentCore() {
  open(std::move(parts));
}

void AgentCore::open(SharedParts parts) {
  if (shared_) return;
  if (!parts.services.executor) {
    AgentServices real = product_services(io_.get_executor(), blocking_);
    if (!parts.services.connect) parts.services.connect = std::move(real.connect);
    if (!parts.services.print_backend) parts.services.print_backend = std::move(real.print_backend);
    if (!parts.services.spooler_events) parts.services.spooler_events = std::move(real.spooler_events);
    if (!parts.services.printer_listing) parts.services.printer_listing = std::move(real.printer_listing);
    if (!parts.services.realtime) parts.services.realtime = std::move(real.realtime);
    parts.services.executor = std::move(real.executor);
    parts.services.clock = std::move(real.clock);
    parts.services.blocking = blocking_;
    parts.services.handovers = handovers_;
  }
  shared_ = std::make_shared<Shared>(std::move(parts));
  pairing_ = product_pairing_services(shared_->backend_config);
}

void AgentCore::attach(std::shared_ptr<AppHandle> front_end) {
  if (!front_) front_ = std::move(front_end);
}

AgentCore::~AgentCore() {
  stop();
  // A blocking job may still run (an `lp` or a journal write when the agent quits); its result
  // is handed to this runtime when it ends, so the runtime must outlast it. Every spooler tool
  // has a time limit, so this wait ends.
  kelvra_core::util::wait_for_blocking_jobs(io_);
}

void AgentCore::start() {
  if (runtime_thread_.joinable()) return;
  runtime_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kelvra-runtime");  // found by name in /proc
    io_.run();
  });
}

void AgentCore::run_here() { io_.run(); }

bool AgentCore::stop_blocking_work(std::chrono::milliseconds limit) {
  // One limit for both pools: their running jobs end (or not) side by side.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool handovers_ended = handovers_->stop(limit);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool others_ended = blocking_->stop(std::max(left, std::chrono::milliseconds(0)));
  return handovers_ended && others_ended;
}

std::vector<Registration> AgentCore::stored_accounts() {
  std::vector<Registration> accounts = load_accounts_with_tokens(shared_->account_store);
  bool kept_aside = false;
  {
    std::lock_guard lock(shared_->account_store.lock);
    kept_aside = shared_->account_store.damaged_list_kept_as.has_value();
  }
  if (kept_aside) {
    std::lock_guard lock(shared_->view_mutex);
    shared_->view.notice = tr(kDamagedAccountListText);
  }
  return accounts;
}

void AgentCore::set_tray(TrayHandles tray) { set_tray_handles(*shared_, std::move(tray)); }

void AgentCore::start_tasks(std::vector<Registration> accounts) {
  {
    std::lock_guard lock(shared_->pending_accounts_mutex);
    shared_->pending_accounts = std::move(accounts);
  }
  watch_power_events(*shared_);
  start_agent_tasks(shared_, front_);
}

bool AgentCore::is_paired() { return state::is_paired(*shared_); }

void AgentCore::stop() {
  work_.reset();
  io_.stop();
  if (!runtime_thread_.joinable()) return;
  // Asked from the runtime thread itself (the agent never does): let it go, not join itself.
  if (runtime_thread_.get_id() == std::this_thread::get_id()) {
    runtime_thread_.detach();
  } else {
    runtime_thread_.join();
  }
}

}  // namespace kelvra_agent::state
