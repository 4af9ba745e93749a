/*
 * Implements the fake print backend's calls. Each call takes mutex_, records what it was asked,
 * and answers from the front of its scripted queue. Once a queue is empty, the call falls back to
 * a default answer: the set printers, numbered job ids, NotFound, a successful cancel, or no
 * hand-over found. list_printers can also sleep for real time and park on the hold until
 * release_listings clears it.
 */
#include "fake_print_backend.hpp"

#include <thread>

namespace kelvra_core::engine::testing {

printing::PrintResult<std::vector<printing::Printer>> FakePrintBackend::list_printers() {
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(mutex_);
    delay = listing_delay_;
  }
  // The sleep is outside the lock, so set-up and other backend calls still run while a slow
  // listing is in progress.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::unique_lock lock(mutex_);
  // A listing is counted after its delay but before the hold, so list_calls includes listings
  // still parked.
  ++list_calls_;
  if (holding_) {
    // held_ counts parked listings; wait gives up the mutex while parked. Leaving decrements held_
    // and notifies, so release_listings, which waits for held_ to reach zero, can return.
    ++held_;
    released_.wait(lock, [this] { return !holding_; });
    --held_;
    released_.notify_all();
  }
  // Scripted answers take precedence over both fail_listing's error and the printer list.
  if (!list_answers_.empty()) {
    auto answer = std::move(list_answers_.front());
    list_answers_.pop_front();
    return answer;
  }
  if (list_error_) return util::Err(*list_error_);
  return printers_;
}

printing::PrintResult<std::string> FakePrintBackend::submit_job(const printing::PrintRequest& request) {
  std::lock_guard lock(mutex_);
  submitted_.push_back(request);
  if (!submit_answers_.empty()) {
    auto answer = std::move(submit_answers_.front());
    submit_answers_.pop_front();
    return answer;
  }
  // Pre-increment makes the first unscripted job id "1", the next "2", and so on.
  return std::to_string(++next_job_id_);
}

printing::PrintResult<printing::JobState> FakePrintBackend::query_job_state(std::string_view, std::string_view job_id) {
  std::lock_guard lock(mutex_);
  ++query_calls_;
  auto it = states_.find(std::string(job_id));
  // A job id that was never scripted, or was scripted with no states, reads as NotFound.
  if (it == states_.end() || it->second.empty()) return printing::JobState(printing::JobState::NotFound{});
  auto answer = it->second.front();
  // The last state is never popped: a script of [A, B] answers A, then B, then B on every later
  // query.
  if (it->second.size() > 1) it->second.pop_front();
  return answer;
}

printing::PrintResult<util::Unit> FakePrintBackend::cancel_job(std::string_view printer, std::string_view job_id) {
  std::lock_guard lock(mutex_);
  cancelled_.emplace_back(std::string(printer), std::string(job_id));
  if (!cancel_answers_.empty()) {
    auto answer = std::move(cancel_answers_.front());
    cancel_answers_.pop_front();
    return answer;
  }
  return util::Unit{};
}

FakePrintBackend::Found FakePrintBackend::find_handed_over_job(const printing::PrintRequest& request) {
  std::lock_guard lock(mutex_);
  // A request without a handover tag is recorded as an empty string, so looked_for keeps one entry
  // per call.
  looked_for_.push_back(request.handover_tag.value_or(""));
  if (!found_answers_.empty()) {
    auto answer = std::move(found_answers_.front());
    found_answers_.pop_front();
    return answer;
  }
  // The default is success with an empty optional, meaning the spooler holds no matching job.
  return std::optional<printing::HandedOverJob>();
}

printing::PrintResult<util::Unit> FakePrintBackend::resume_paused_printers() {
  std::lock_guard lock(mutex_);
  ++resume_calls_;
  // resume_calls is counted before the failure check, so failed resumes are counted too.
  if (resume_error_) return util::Err(*resume_error_);
  return util::Unit{};
}

}  // namespace kelvra_core::engine::testing
