#pragma once
// An in-process PrintBackend for engine tests: a printer list the test sets, spooler job
// states the test scripts, and a record of every call. Calls arrive on blocking-pool
// threads, so everything is under one mutex.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::engine::testing {

class FakePrintBackend : public printing::PrintBackend {
 public:
  using PrintError = printing::PrintError;
  using Printer = printing::Printer;
  using JobState = printing::JobState;

  // --- set up by the test ---

  void set_printers(std::vector<Printer> printers) {
    std::lock_guard lock(mutex_);
    printers_ = std::move(printers);
    list_error_.reset();
  }
  // Answers of list_printers in order; once used up, the list of set_printers (or its error).
  void script_listings(std::vector<printing::PrintResult<std::vector<Printer>>> answers) {
    std::lock_guard lock(mutex_);
    list_answers_.assign(answers.begin(), answers.end());
  }
  // Each listing takes this long (real time: listings run on blocking-pool threads).
  void set_listing_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    listing_delay_ = delay;
  }
  // Listings stop inside the backend (a frozen spooler) until release_listings().
  void hold_listings() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Returns once every held listing has left the hold (so a test runtime then waits for it).
  void release_listings() {
    std::unique_lock lock(mutex_);
    holding_ = false;
    released_.notify_all();
    released_.wait(lock, [this] { return held_ == 0; });
  }
  // Listings waiting in the hold now.
  std::size_t held_listings() const { std::lock_guard lock(mutex_); return held_; }
  // Every listing fails until set_printers is called again.
  void fail_listing(std::string message) {
    std::lock_guard lock(mutex_);
    list_error_ = PrintError(std::move(message));
  }
  // Answers of submit_job in order; once used up, jobs get ids "1", "2", ...
  void script_submit(printing::PrintResult<std::string> answer) {
    std::lock_guard lock(mutex_);
    submit_answers_.push_back(std::move(answer));
  }
  // States of one spooler job, one per query; the last one repeats.
  void script_states(const std::string& job_id, std::vector<printing::PrintResult<JobState>> states) {
    std::lock_guard lock(mutex_);
    states_[job_id] = std::deque<printing::PrintResult<JobState>>(states.begin(), states.end());
  }
  // Answers of find_handed_over_job in order; once used up, the spooler holds nothing.
  using Found = printing::PrintResult<std::optional<printing::HandedOverJob>>;
  void script_handed_over(std::vector<Found> answers) {
    std::lock_guard lock(mutex_);
    found_answers_.assign(answers.begin(), answers.end());
  }
  // Answers of cancel_job in order; once used up, cancels succeed.
  void script_cancel(printing::PrintResult<util::Unit> answer) {
    std::lock_guard lock(mutex_);
    cancel_answers_.push_back(std::move(answer));
  }
  void fail_resume(std::string message) {
    std::lock_guard lock(mutex_);
    resume_error_ = PrintError(std::move(message));
  }

  // --- what happened ---

  int list_calls() const { std::lock_guard lock(mutex_); return list_calls_; }
  int resume_calls() const { std::lock_guard lock(mutex_); return resume_calls_; }
  std::vector<printing::PrintRequest> submitted() const { std::lock_guard lock(mutex_); return submitted_; }
  std::vector<std::pair<std::string, std::string>> cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  int query_calls() const { std::lock_guard lock(mutex_); return query_calls_; }
  // The tags of the hand-overs looked for, in order.
  std::vector<std::string> looked_for() const { std::lock_guard lock(mutex_); return looked_for_; }

  // --- PrintBackend ---

  // (fake_print_backend.cpp)
  printing::PrintResult<std::vector<Printer>> list_printers() override;
  printing::PrintResult<std::string> submit_job(const printing::PrintRequest& request) override;
  printing::PrintResult<JobState> query_job_state(std::string_view, std::string_view job_id) override;
  printing::PrintResult<util::Unit> cancel_job(std::string_view printer, std::string_view job_id) override;
  printing::PrintResult<util::Unit> resume_paused_printers() override;
  Found find_handed_over_job(const printing::PrintRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Printer> printers_;
  std::optional<PrintError> list_error_;
  std::deque<printing::PrintResult<std::vector<Printer>>> list_answers_;
  std::deque<printing::PrintResult<std::string>> submit_answers_;
  std::map<std::string, std::deque<printing::PrintResult<JobState>>> states_;
  std::deque<printing::PrintResult<util::Unit>> cancel_answers_;
  std::deque<Found> found_answers_;
  std::vector<std::string> looked_for_;
  std::optional<PrintError> resume_error_;
  std::vector<printing::PrintRequest> submitted_;
  std::vector<std::pair<std::string, std::string>> cancelled_;
  std::chrono::milliseconds listing_delay_{};
  std::condition_variable released_;
  bool holding_ = false;
  std::size_t held_ = 0;
  int list_calls_ = 0;
  int resume_calls_ = 0;
  int query_calls_ = 0;
  int next_job_id_ = 0;
};

// A printer with only a name and a state, enough for reports and printer checks.
inline printing::Printer make_printer(std::string name,
                                      printing::PrinterState state = printing::PrinterState::Idle) {
  printing::Printer p;
  p.name = std::move(name);
  p.state = state;
  return p;
}

}  // namespace kelvra_core::engine::testing
