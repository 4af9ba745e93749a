/*
 * Tests observe_power_events against python-dbusmock's logind template on the private system bus.
 * Events gathers the PowerByte values an observer's sink receives on another thread, and the
 * Logind fixture starts the mock, emits logind's signals through the mock's EmitSignal and reads
 * back the inhibitors logind holds. The tests show the byte values delivered: 0 when a sleep
 * begins, 1 on waking, 2 when a power-off begins. They also check that each observer holds its own
 * sleep and shutdown delay, lets it go on release_sleep_delay, at its time limit or when it is
 * destroyed, and takes it again after a wake or a called-off power-off.
 */
#include "kelvra/agent/platform/power_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop_services.hpp"
#include "log_capture.hpp"

namespace kelvra_agent::platform {
namespace {

using kelvra_test::system_bus;
namespace log = kelvra_core::util::log;

constexpr const char* kLogind = "org.freedesktop.login1";
// Only ends a wait that would otherwise never end; a passing test returns as soon as its condition
// holds.
constexpr auto kWait = std::chrono::seconds(120);

// The events an observer delivers, from its thread to the test's.
class Events {
 public:
  // The callback keeps a pointer to this Events, so it must outlive every observer given the sink;
  // the tests' observers are locals, destroyed before the fixture's members.
  std::function<void(PowerByte)> sink() {
    return [this](PowerByte b) {
      std::lock_guard lock(mutex_);
      bytes_.push_back(b);
      // Kept so a test can compare the threads two observers were served on.
      thread_ = std::this_thread::get_id();
      changed_.notify_all();
    };
  }
  std::vector<PowerByte> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // If the limit passes first, whatever arrived is returned, so the comparison shows the
    // shortfall instead of the test hanging.
    changed_.wait_for(lock, kWait, [&] { return bytes_.size() >= count; });
    return bytes_;
  }
  std::vector<PowerByte> now() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // The thread the last event arrived on.
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PowerByte> bytes_;
  std::thread::id thread_;
};

// logind as python-dbusmock's template on a private system bus.
struct Logind : testing::Test {
  std::unique_ptr<kelvra_test::ChildProcess> logind;
  Events events;

  // system_bus() names its address only on first use, and another test sets a nonexistent address,
  // so each Logind test names the private bus again before any observer connects.
  Logind() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus().address().c_str(), 1); }

  void start() { logind = system_bus().start_mock("logind", kLogind, true); }

  void emit(const char* signal, bool value) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    // The signal's one boolean argument, wrapped as a variant in the av that EmitSignal takes
    // along with the signature "b".
    g_variant_builder_add(&args, "v", g_variant_new_boolean(value));
    GVariant* reply = system_bus().call(kLogind, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal",
                                        g_variant_new("(sssav)", "org.freedesktop.login1.Manager", signal, "b", &args));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  // The inhibitors logind holds, as "what who mode".
  std::vector<std::string> inhibitors() {
    GVariant* reply = system_bus().call(kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "ListInhibitors", nullptr);
    std::vector<std::string> list;
    if (reply == nullptr) return list;
    GVariantIter* iter = nullptr;
    // Each inhibitor is (what, who, why, mode, uid, pid); only what, who and mode are kept, e.g.
    // "sleep:shutdown Kelvra delay".
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
      list.push_back(std::string(what) + " " + who + " " + mode);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return list;
  }

  // Polls every 20 ms, because the observer takes and drops its delay asynchronously; the whole
  // list must match, so two identical entries count as two.
  bool inhibitors_become(const std::vector<std::string>& expected) {
    for (auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;) {
      if (inhibitors() == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// One delay inhibitor covering both sleep and shutdown, held under the name Kelvra.
const std::vector<std::string> kHeld = {"sleep:shutdown Kelvra delay"};
const std::vector<std::string> kNone = {};

TEST_F(Logind, SleepWakeAndPowerOffAreDeliveredWhileTheDelayIsHeld) {
  start();
  auto observer = observe_power_events(events.sink(), std::chrono::minutes(10));
  ASSERT_TRUE(inhibitors_become(kHeld));
  // No sleep under way: the delay stays for the next one. (The observer handles the release
  // before the signal that follows it.)
  observer->release_sleep_delay();

  emit("PrepareForSleep", true);
  EXPECT_EQ(events.wait_for(1), std::vector<PowerByte>({0}));
  EXPECT_EQ(inhibitors(), kHeld);  // the computer waits for the agent
  observer->release_sleep_delay();
  EXPECT_TRUE(inhibitors_become(kNone));
  // A release with no delay held must leave logind's list empty, not fail.
  observer->release_sleep_delay();  // nothing held: harmless
  EXPECT_EQ(inhibitors(), kNone);

  emit("PrepareForSleep", false);
  EXPECT_EQ(events.wait_for(2), std::vector<PowerByte>({0, 1}));
  // After waking, the observer takes the delay again for the next sleep.
  EXPECT_TRUE(inhibitors_become(kHeld));  // ready for the next sleep

  emit("PrepareForShutdown", true);
  EXPECT_EQ(events.wait_for(3), std::vector<PowerByte>({0, 1, 2}));
  observer->release_sleep_delay();
  EXPECT_TRUE(inhibitors_become(kNone));

  // A shutdown called off: no event, and the delay is taken again.
  emit("PrepareForShutdown", false);
  EXPECT_TRUE(inhibitors_become(kHeld));
  // Still three events: the false PrepareForShutdown delivered nothing.
  EXPECT_EQ(events.now().size(), 3u);

  observer.reset();
  EXPECT_TRUE(inhibitors_become(kNone));
}

// Observers have no thread of their own: the agent's one D-Bus thread serves them all, and each
// still holds and lets go of its own delay.
TEST_F(Logind, ObserversShareOneThreadAndEachHoldsItsOwnDelay) {
  start();
  Events other;
  auto first = observe_power_events(events.sink(), std::chrono::minutes(10));
  auto second = observe_power_events(other.sink(), std::chrono::minutes(10));
  // Two observers, two entries in logind's list.
  ASSERT_TRUE(inhibitors_become({kHeld[0], kHeld[0]}));

  emit("PrepareForSleep", true);
  EXPECT_EQ(events.wait_for(1), std::vector<PowerByte>({0}));
  EXPECT_EQ(other.wait_for(1), std::vector<PowerByte>({0}));
  first->release_sleep_delay();
  EXPECT_TRUE(inhibitors_become(kHeld));
  second->release_sleep_delay();
  EXPECT_TRUE(inhibitors_become(kNone));

  // Both sinks ran on the same thread, and it is not the test's thread.
  EXPECT_EQ(events.thread(), other.thread());
  EXPECT_NE(events.thread(), std::this_thread::get_id());
  first.reset();
  emit("PrepareForSleep", false);  // the observer left is still served
  EXPECT_EQ(other.wait_for(2), std::vector<PowerByte>({0, 1}));
  EXPECT_TRUE(inhibitors_become(kHeld));
}

TEST_F(Logind, TheDelayEndsAtTheLimitWhenTheAgentDoesNotRelease) {
  start();
  // A 200 ms limit: the observer drops the delay itself although nothing calls
  // release_sleep_delay.
  auto observer = observe_power_events(events.sink(), std::chrono::milliseconds(200));
  ASSERT_TRUE(inhibitors_become(kHeld));
  emit("PrepareForSleep", true);
  EXPECT_EQ(events.wait_for(1), std::vector<PowerByte>({0}));
  EXPECT_TRUE(inhibitors_become(kNone));
}

TEST_F(Logind, ALogindStartedLaterIsFollowedAfterOneWarning) {
  log::Capture capture;
  auto observer = observe_power_events(events.sink());
  for (auto until = std::chrono::steady_clock::now() + kWait;
       capture.count(log::Level::Warn, "kelvra_agent::platform") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // While no one owns the logind name the observer warns once, and the warning names logind.
  EXPECT_EQ(capture.count(log::Level::Warn, "kelvra_agent::platform", "logind"), 1u);

  start();
  ASSERT_TRUE(inhibitors_become(kHeld));
  emit("PrepareForShutdown", true);
  EXPECT_EQ(events.wait_for(1), std::vector<PowerByte>({2}));
  // Still one warning after logind appears: following it logs no further warning.
  EXPECT_EQ(capture.count(log::Level::Warn, "kelvra_agent::platform"), 1u);
}

TEST(PowerEvents, WithoutASystemBusOneWarningAndNoEvents) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvra-test-bus", 1);
  log::Capture capture;
  Events events;
  auto observer = observe_power_events(events.sink());
  for (auto until = std::chrono::steady_clock::now() + kWait;
       capture.count(log::Level::Warn, "kelvra_agent::platform") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  observer->release_sleep_delay();
  observer.reset();
  EXPECT_EQ(capture.count(log::Level::Warn, "kelvra_agent::platform", "no system bus"), 1u);
  // The single warning is the only log event of the whole attempt, including the release and the
  // destruction.
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(events.now().empty());
}

}  // namespace
}  // namespace kelvra_agent::platform
