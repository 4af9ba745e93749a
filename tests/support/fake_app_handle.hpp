/*
 * Test doubles for the agent's application handle and its platform parts; each one records its
 * calls under a mutex, so tests can read them back from any thread. RecordingTray turns tray calls
 * into text, naming icons by comparing their bytes with the two PNGs it was given. FakeAppHandle
 * runs posted work at once unless the test holds the main thread; held work waits in a queue until
 * release. It also keeps emitted events, window calls and the exit code. FakeLoginItem and
 * RecordingUrlOpener expose their state as public fields that the test sets or reads directly.
 */
#pragma once
// A recording application handle for tests of the agent's state and tasks: no display, every
// call kept in order. Thread-safe; "the main thread" is whichever thread calls.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"

namespace kelvra_test {

namespace agent_state = kelvra_agent::state;
namespace agent_platform = kelvra_agent::platform;
namespace core_util = kelvra_core::util;

// Every call on the tray, as text: "icon normal template", "tooltip ...", "text status ...",
// "enabled update 1".
class RecordingTray : public agent_state::TrayControls {
 public:
  // With the defaults, an empty png matches normal_ first and is recorded as normal.
  explicit RecordingTray(std::string_view normal_png = {}, std::string_view alert_png = {})
      : normal_(normal_png), alert_(alert_png) {}
  void set_icon(std::string_view png, bool is_template) override {
    // normal is checked first, so if the two images are equal, every match reads as normal.
    std::string which = png == normal_ ? "normal" : png == alert_ ? "alert" : "other";
    record("icon " + which + (is_template ? " template" : " colour"));
  }
  void set_tooltip(std::string_view text) override { record("tooltip " + std::string(text)); }
  void set_item_text(std::string_view item, std::string_view text) override {
    record("text " + std::string(item) + " " + std::string(text));
  }
  void set_item_enabled(std::string_view item, bool enabled) override {
    record("enabled " + std::string(item) + (enabled ? " 1" : " 0"));
  }
  // Returns a copy, so the caller can inspect it while tray calls keep arriving.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::string normal_, alert_;
  // Mutable, so the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeLoginItem final : public agent_platform::LoginItem {
 public:
  core_util::Status<std::string> enable() override {
    // When refuses is set, enabled is left unchanged, so a test can check that the state survived
    // a failed switch.
    if (refuses) return core_util::Err(std::string("cannot write the login item"));
    enabled = true;
    return core_util::Unit{};
  }
  core_util::Status<std::string> disable() override {
    if (refuses) return core_util::Err(std::string("cannot remove the login item"));
    enabled = false;
    return core_util::Unit{};
  }
  core_util::Result<bool, std::string> is_enabled() override {
    // fails affects only the query; enable and disable still work.
    if (fails) return core_util::Err(std::string("no login items here"));
    return enabled.load();
  }
  std::atomic<bool> enabled{false};
  std::atomic<bool> fails{false};    // the query fails
  std::atomic<bool> refuses{false};  // switching on or off fails
};

class RecordingUrlOpener final : public agent_platform::UrlOpener {
 public:
  core_util::Status<std::string> open(std::string_view url) override {
    // urls is public, so a test that reads it while calls may still arrive must take mutex itself.
    std::lock_guard lock(mutex);
    urls.emplace_back(url);
    return core_util::Unit{};
  }
  std::mutex mutex;
  std::vector<std::string> urls;
};

struct Notification {
  std::string summary;
  std::string body;
  // Defaulted equality lets tests compare shown() with an expected list.
  friend bool operator==(const Notification&, const Notification&) = default;
};

class RecordingNotifier final : public agent_platform::Notifier {
 public:
  void show(std::string_view summary, std::string_view body) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({std::string(summary), std::string(body)});
  }
  std::vector<Notification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> shown_;
};

class FakeAppHandle final : public agent_state::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // Every post is counted, whether it is queued or not. The work runs after the lock is released,
  // so it may post again or call other recorded methods without deadlocking.
  void post_to_main_thread(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      ++main_thread_runs_;
      if (main_held_) {
        queued_.push_back(std::move(work));
        return;
      }
    }
    work();
  }
  // A busy main thread: posted work waits in the queue until release_main_thread runs it, in order.
  void hold_main_thread() {
    std::lock_guard lock(mutex_);
    main_held_ = true;
  }
  void release_main_thread() {
    // The queue is swapped out under the lock and run after the lock is released. Work posted by
    // queued work therefore runs at once, ahead of the items still waiting in this batch.
    std::vector<std::function<void()>> queued;
    {
      std::lock_guard lock(mutex_);
      main_held_ = false;
      queued.swap(queued_);
    }
    for (auto& work : queued) work();
  }
  std::size_t queued_on_main_thread() const {
    std::lock_guard lock(mutex_);
    return queued_.size();
  }
  // Events keep their call order across names; last_state and state_count filter them by name.
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  void show_window() override { note("show"); }
  void hide_window() override { note("hide"); }
  agent_platform::LoginItem& login_item() override { return login; }
  agent_platform::UrlOpener& url_opener() override { return urls; }
  agent_platform::Notifier& notifier() override { return notifications; }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payload of the last "state" event, or "" when none was emitted.
  std::string last_state() const {
    std::lock_guard lock(mutex_);
    // Searches from the newest event, so the latest state wins.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->name == "state") return it->payload;
    }
    return {};
  }
  std::size_t state_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The comparison adds 1 for each state event and 0 otherwise.
    for (const auto& e : events_) n += e.name == "state";
    return n;
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mutex_);
    return window_;
  }
  // Empty until exit is called; exit only records the code, so the test process keeps running.
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  int main_thread_runs() const {
    std::lock_guard lock(mutex_);
    return main_thread_runs_;
  }

  FakeLoginItem login;
  RecordingUrlOpener urls;
  RecordingNotifier notifications;

 private:
  // Records show and hide as plain words, in call order.
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    window_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> window_;
  std::optional<int> exit_code_;
  int main_thread_runs_ = 0;
  // Set by hold_main_thread and cleared by release_main_thread; while it is true, posts go to
  // queued_ instead of running.
  bool main_held_ = false;
  std::vector<std::function<void()>> queued_;
};

}  // namespace kelvra_test
