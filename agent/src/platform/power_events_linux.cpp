// Sleep, wake and power-off from logind on the system bus. logind announces them with
// PrepareForSleep(true/false) and PrepareForShutdown(true); a "delay" inhibitor held before the
// announcement makes it wait (up to its InhibitDelayMaxSec) until the agent lets go, so the
// engines can note the event before the computer sleeps.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "dbus_thread.hpp"
#include "kelvra/agent/platform/power_events.hpp"
#include "kelvra/core/util/log.hpp"
#include "log_target.hpp"

namespace kelvra_agent::platform {

namespace {

namespace log = kelvra_core::util::log;
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

class LogindObserver final : public PowerObserver {
 public:
  LogindObserver(std::function<void(PowerByte)> on_event, std::chrono::milliseconds delay_limit)
      : on_event_(std::move(on_event)), delay_limit_(delay_limit) {
    DbusThread::instance().post([this] { start(); });
  }

  ~LogindObserver() override {
    DbusThread::instance().run([this] { stop(); });
  }

  void release_sleep_delay() override {
    DbusThread::instance().post([this] {
      // Outside a sleep or power-off the delay is kept for the next one.
      if (asleep_) release_inhibitor();
    });
  }

 private:
  void start() {
    // A connection of our own: the shared one ends the whole program when the bus goes away.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address != nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (bus_ == nullptr) {
      log::warn(kLogTarget, "no system bus, so no sleep or wake events: {}", error->message);
      g_error_free(error);
      return;
    }
    subscribe("PrepareForSleep");
    subscribe("PrepareForShutdown");
    watch_ = g_bus_watch_name_on_connection(bus_, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE, &LogindObserver::on_appeared,
                                            &LogindObserver::on_vanished, this, nullptr);
  }

  // No callback of the connection's reaches the observer once this has run.
  void stop() {
    if (bus_ != nullptr) {
      g_bus_unwatch_name(watch_);
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
      g_object_unref(bus_);
    }
    release_inhibitor();
    drop_timer();
  }

  void subscribe(const char* signal) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kLogind, kManager, signal, kManagerPath, nullptr,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, &LogindObserver::on_signal,
                                                                this, nullptr));
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* observer = static_cast<LogindObserver*>(self);
    observer->logind_seen_ = true;
    // After a restart of logind the old inhibitor is gone; between sleep and wake none is due.
    if (!observer->asleep_) observer->take_inhibitor();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* observer = static_cast<LogindObserver*>(self);
    if (!observer->logind_seen_ && !observer->warned_) {
      observer->warned_ = true;
      log::warn(kLogTarget, "logind is not running, so no sleep or wake events until it starts");
    }
    observer->release_inhibitor();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    static_cast<LogindObserver*>(self)->on_power(std::string_view(signal) == "PrepareForSleep", starting);
  }

  void on_power(bool sleep, bool starting) {
    if (starting) {
      asleep_ = true;
      on_event_(sleep ? 0 : 2);
      // The agent releases the delay once the engines have the event; never hold the system
      // longer than our own limit.
      drop_timer();
      timer_ = g_timeout_source_new(static_cast<guint>(delay_limit_.count()));
      g_source_set_callback(timer_, [](gpointer self) -> gboolean {
        auto* observer = static_cast<LogindObserver*>(self);
        observer->release_inhibitor();
        g_source_unref(observer->timer_);
        observer->timer_ = nullptr;
        return G_SOURCE_REMOVE;
      }, this, nullptr);
      g_source_attach(timer_, DbusThread::instance().context());
    } else {
      // Woke up, or a shutdown was called off: be ready for the next one.
      asleep_ = false;
      drop_timer();
      take_inhibitor();
      if (sleep) on_event_(1);
    }
  }

  void take_inhibitor() {
    if (inhibitor_ >= 0 || bus_ == nullptr) return;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kLogind, kManagerPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep:shutdown", "Kelvra", "Saving the state of print jobs", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    if (reply == nullptr) {
      log::warn(kLogTarget, "no sleep delay from logind: {}", error->message);
      g_error_free(error);
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds != nullptr) {
      inhibitor_ = g_unix_fd_list_get(fds, index, nullptr);
      g_object_unref(fds);
    }
  }

  void release_inhibitor() {
    if (inhibitor_ < 0) return;
    ::close(inhibitor_);
    inhibitor_ = -1;
  }

  void drop_timer() {
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  std::function<void(PowerByte)> on_event_;
  std::chrono::milliseconds delay_limit_;
  // Owned by the D-Bus thread.
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  guint watch_ = 0;
  GSource* timer_ = nullptr;
  int inhibitor_ = -1;
  bool asleep_ = false;
  bool logind_seen_ = false;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<PowerObserver> observe_power_events(std::function<void(PowerByte)> on_event,
                                                    std::chrono::milliseconds delay_limit) {
  return std::make_unique<LogindObserver>(std::move(on_event), delay_limit);
}

}  // namespace kelvra_agent::platform
