#include <gtest/gtest.h>

#include <thread>

#include "desktop_services.hpp"
#include "kelvra/agent/platform/desktop.hpp"

namespace kelvra_agent::platform {
namespace {

using kelvra_test::session_bus;

struct Shown {
  std::string app, summary, body;
};

// A notification server stand-in (python-dbusmock) that records every Notify call.
struct NotificationServer : testing::Test {
  std::unique_ptr<kelvra_test::ChildProcess> server;

  void start(const std::string& capabilities = "body body-markup") {
    server = session_bus().start_mock("notification_daemon", "org.freedesktop.Notifications", false,
                                      "{\"capabilities\": \"" + capabilities + "\"}");
  }

  std::vector<Shown> shown() {
    GVariant* reply = session_bus().call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"));
    std::vector<Shown> calls;
    if (reply == nullptr) return calls;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tav))", &iter);
    guint64 time = 0;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(iter, "(tav)", &time, &args)) {
      std::vector<std::string> texts;
      GVariant* arg = nullptr;
      while (g_variant_iter_loop(args, "v", &arg))
        if (g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING)) texts.emplace_back(g_variant_get_string(arg, nullptr));
      // app_name, app_icon, summary, body are the string arguments, in this order.
      if (texts.size() >= 4) calls.push_back({texts[0], texts[2], texts[3]});
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return calls;
  }

  std::vector<Shown> wait_for(size_t count) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < until;) {
      auto calls = shown();
      if (calls.size() >= count) return calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shown();
  }
};

TEST_F(NotificationServer, ShowsSummaryAndBodyWithTheBodyEscapedAsMarkup) {
  start();
  auto notifier = desktop_notifier("Kelvra");
  notifier->show("Kelvra", "Tom & Jerry <b>not bold</b> > 1");
  notifier->show("A <summary> & more", "bad \xff byte");
  auto calls = wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app, "Kelvra");
  EXPECT_EQ(calls[0].summary, "Kelvra");
  EXPECT_EQ(calls[0].body, "Tom &amp; Jerry &lt;b>not bold&lt;/b> > 1");
  // The summary is plain text for every server; D-Bus carries only valid UTF-8.
  EXPECT_EQ(calls[1].summary, "A <summary> & more");
  EXPECT_EQ(calls[1].body, "bad \xef\xbf\xbd byte");
}

TEST_F(NotificationServer, AServerWithoutMarkupGetsThePlainBody) {
  start("body");
  desktop_notifier("Kelvra")->show("Kelvra", "Tom & Jerry <3");
  auto calls = wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "Tom & Jerry <3");
}

// Without a server the notification is lost, quietly; the notifier goes on and ends cleanly,
// and a server that appears later gets the next one.
TEST_F(NotificationServer, NoServerIsNoError) {
  session_bus();
  auto notifier = desktop_notifier("Kelvra");
  notifier->show("Kelvra", "lost");
  notifier.reset();  // waits for the attempt
  start();
  notifier = desktop_notifier("Kelvra");
  notifier->show("Kelvra", "seen");
  auto calls = wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "seen");
}

}  // namespace
}  // namespace kelvra_agent::platform
