// Desktop notifications through libnotify. libnotify is not thread-safe and its calls wait
// for the notification server, so the D-Bus thread makes every call, in the context where the
// server's signals are delivered too.
#include <libnotify/notify.h>

#include <cstring>

#include "dbus_thread.hpp"
#include "kelvra/agent/platform/desktop.hpp"
#include "kelvra/core/util/log.hpp"
#include "log_target.hpp"

namespace kelvra_agent::platform {

namespace {

namespace log = kelvra_core::util::log;

// D-Bus carries only valid UTF-8: invalid bytes (and NUL) become U+FFFD.
std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

// The body is markup for servers that understand it: the user's text must not open a tag or
// an entity there.
std::string markup_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next)
    if (std::strcmp(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

struct Message {
  std::string summary;
  std::string body;
};

// libnotify is set up once for the process: the first notifier sets it up, the last one ends it.
// Touched on the D-Bus thread only.
int live_notifiers = 0;

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) {
    DbusThread::instance().post([app_name = std::move(app_name)] {
      if (live_notifiers++ == 0) notify_init(app_name.c_str());
    });
  }

  ~LibnotifyNotifier() override {
    // Queued behind the notifications already asked for, so those are still sent.
    DbusThread::instance().run([] {
      if (--live_notifiers == 0) notify_uninit();
    });
  }

  void show(std::string_view summary, std::string_view body) override {
    auto* message = new Message{valid_utf8(summary), valid_utf8(body)};
    g_main_context_invoke_full(DbusThread::instance().context(), G_PRIORITY_DEFAULT, &LibnotifyNotifier::send, message,
                               [](gpointer m) { delete static_cast<Message*>(m); });
  }

 private:
  static gboolean send(gpointer data) {
    const auto* message = static_cast<const Message*>(data);
    const std::string body = server_reads_markup() ? markup_escaped(message->body) : message->body;
    NotifyNotification* notification = notify_notification_new(message->summary.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    // Showing is best effort: no server, or a server that fails, loses this notification only.
    if (!notify_notification_show(notification, &error)) {
      log::debug(kLogTarget, "notification not shown: {}", error->message);
      g_error_free(error);
    }
    g_object_unref(notification);
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

std::unique_ptr<Notifier> desktop_notifier(std::string app_name) {
  return std::make_unique<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace kelvra_agent::platform
