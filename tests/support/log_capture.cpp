/*
 * Fans every log event out to all live captures. One process-wide list, guarded by one mutex,
 * holds the captures; each capture also has its own lock for its event list.
 */
#include "log_capture.hpp"

#include <algorithm>

namespace kelvra_core::util::log {

namespace {

std::mutex g_mutex;
std::vector<Capture*> g_captures;

// Under the one lock, so every capture sees events in the order they were written.
void observe(const Event& event) {
  std::lock_guard lock(g_mutex);
  // Each capture's own lock is taken inside the global one, so the lock order is always the global
  // lock first, then the capture's.
  for (Capture* capture : g_captures) capture->record(event);
}

}  // namespace

Capture::Capture() {
  std::lock_guard lock(g_mutex);
  g_captures.push_back(this);
  set_observer(&observe);
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  // Removal under the same lock as `observe` means that once the destructor returns, no event is
  // delivered to this object.
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
}

void Capture::record(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

size_t Capture::count(Level level, std::string_view target, std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
    // The target must match exactly. An empty needle counts every message, because find of an
    // empty string returns 0.
    return e.level == level && e.target == target && e.message.find(needle) != std::string::npos;
  }));
}

}  // namespace kelvra_core::util::log
