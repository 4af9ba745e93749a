// The window state: its JSON form byte for byte and what the tray shows for each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent_fixture.hpp"
#include "kelvra/agent/state/update_offer.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"

namespace kelvra_agent::state::testing {
namespace {

namespace printing = kelvra_core::printing;

// Builds a printer that is always Idle, so the JSON "state" is "idle" in every case. Only its
// alerts, and through them has_error and the tray look, vary between tests.
printing::Printer printer(std::string name, std::vector<printing::PrinterAlert> alerts = {},
                          std::optional<std::string> model = std::nullopt) {
  printing::Printer p;
  p.name = std::move(name);
  p.model = std::move(model);
  p.state = printing::PrinterState::Idle;
  p.alerts = std::move(alerts);
  return p;
}

// The tests show that an Error-severity alert such as kJam sets has_error and the alert picture. A
// Warning alone, such as kLowToner, leaves the ready status and the template picture.
const printing::PrinterAlert kJam{"paper_jam", printing::AlertSeverity::Error};
const printing::PrinterAlert kLowToner{"toner_low", printing::AlertSeverity::Warning};

// add_entry appends an account under view_mutex. Its generation comes from ++next_generation, so
// each entry's generation is one above the last. Only the channel's sender is kept, and the
// receiver goes out of scope when add_entry returns.
struct WindowFixture : AgentFixture {
  void add_entry(std::string id, engine::EngineStatus status, std::optional<std::string> email = std::nullopt) {
    auto [tx, rx] = util::make_channel<engine::EngineCommand>(1);
    std::lock_guard lock(shared->view_mutex);
    shared->view.accounts.push_back(
        AccountEntry{id, "PC " + id, {}, "tok", std::move(email), std::move(status), {}, tx, ++shared->view.next_generation});
  }
};

// Builds an engine status from the parts the window reads: connected, printers, active jobs and
// last error.
engine::EngineStatus status(bool connected, std::vector<printing::Printer> printers = {},
                            std::vector<engine::ActiveJob> jobs = {}, std::optional<std::string> error = std::nullopt) {
  engine::EngineStatus s;
  s.connected = connected;
  s.printers = std::move(printers);
  s.active_jobs = std::move(jobs);
  s.last_error = std::move(error);
  return s;
}

TEST(WindowState, JsonFormByteForByte) {
  WindowFixture f;
  f.app->login.enabled = true;
  // Account a is connected and has a jammed printer whose model contains quotes, a second printer
  // named "Shared", and one job.
  f.add_entry("a", status(true, {printer("Laser", {kJam, kLowToner}, "HP \"M\""), printer("Shared")},
                          {engine::ActiveJob{"j1", "Laser", "printing", "Doc <1>"}}),
              "a@example.com");
  // Account b is offline with error "offline". It also has a "Shared" printer, jammed this time,
  // which must not replace a's entry.
  f.add_entry("b", status(false, {printer("Shared", {kJam}), printer("Label", {kLowToner})},
                          {engine::ActiveJob{"j2", "", "transferring", std::nullopt}}, "offline"));
  {
    std::lock_guard lock(f.shared->view_mutex);
    f.shared->view.accounts[0].members = {"m@x"};
    f.shared->view.notice = "Not";
    // The reverse-pairing record carries a poll secret that the serialised state must leave out
    // (checked below).
    f.shared->view.reverse = ReversePairing{"123456", "<svg/>", "2026-01-01T00:00:00Z", "poll-secret"};
    f.shared->view.update = api::Release{"linux", "0.3.0", "https://d", std::nullopt, true};
  }
  // The same two calls feed publish_state, so this string is also what the page receives in each
  // event.
  const std::string json = serialize_ui_state(build_ui_state(*f.shared, *f.app));
  // The expected string shows several rules. The top-level connected is true because one account
  // is connected. last_error is b's "offline". Printers are merged by name in account order, and
  // the first occurrence wins, so Shared keeps a's empty alerts. Jobs are concatenated. Quotes are
  // escaped but "<" is not. autostart mirrors login.enabled.
  EXPECT_EQ(json,
            R"({"configured":true,"paired":true,"accounts":[)"
            R"({"computer_id":"a","computer_name":"PC a","email":"a@example.com","connected":true,"last_error":null,"members":["m@x"],"needs_action":false},)"
            R"({"computer_id":"b","computer_name":"PC b","email":null,"connected":false,"last_error":"offline","members":[],"needs_action":false}],)"
            R"("lang":")" + ui_language() + R"(","connected":true,"printers":[)"
            R"({"name":"Laser","model":"HP \"M\"","state":"idle","alerts":["paper_jam","toner_low"],"has_error":true},)"
            R"({"name":"Shared","model":null,"state":"idle","alerts":[],"has_error":false},)"
            R"({"name":"Label","model":null,"state":"idle","alerts":["toner_low"],"has_error":false}],)"
            R"("active_jobs":[{"id":"j1","title":"Doc <1>","printer":"Laser","phase":"printing"},)"
            R"({"id":"j2","title":null,"printer":"","phase":"transferring"}],)"
            R"("last_error":"offline","notice":"Not",)"
            R"("reverse":{"code":"123456","qr_svg":"<svg/>","expires_at":"2026-01-01T00:00:00Z"},)"
            R"("autostart":true,)"
            R"("update":{"platform":"linux","version":"0.3.0","download_url":"https://d","notes":null,"min_supported":true},)"
            R"("version":"0.2.3"})");
  // Serialising drops the fourth field of ReversePairing, so reverse shows only code, qr_svg and
  // expires_at.
  EXPECT_EQ(json.find("poll-secret"), std::string::npos);
}

TEST(WindowState, EmptyStateAndFailedLoginQuery) {
  WindowFixture f;
  f.app->login.enabled = true;
  f.app->login.fails = true;
  EXPECT_EQ(serialize_ui_state(build_ui_state(*f.shared, *f.app)),
            R"({"configured":true,"paired":false,"accounts":[],"lang":")" + ui_language() +
                R"(","connected":false,"printers":[],"active_jobs":[],"last_error":null,"notice":null,)"
                R"("reverse":null,"autostart":false,"update":null,"version":"0.2.3"})");
}

TEST(WindowState, ConfiguredNeedsAnHttpsAddressAndAKey) {
  struct Case {
    api::BackendConfig config;
    bool configured;
  } cases[] = {{{"https://x", "k"}, true}, {{"https://", "k"}, true}, {{"http://x.example", "k"}, false},
               {{"https:/", "k"}, false},  {{"https://x", ""}, false}, {{"HTTPS://x", "k"}, false}};
  // The address is streamed so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(backend_configured(c.config), c.configured) << c.config.supabase_url;
}

// The tray's status, picture and template flag for each case.
TEST(WindowState, TrayFollowsTheState) {
  // The status priority the cases pin down runs: not configured, then no account, then connecting
  // (no account connected), then printing, then a printer error, then ready. is_template is false
  // whenever a printer has an Error alert. alert is true for an unconfigured backend, any
  // last_error, or a printer error.
  struct Case {
    const char* name;
    bool configured;
    std::vector<engine::EngineStatus> accounts;
    std::string status;
    bool alert;
    bool is_template;
  } cases[] = {
      {"not configured", false, {status(true, {printer("P", {kJam})})}, tr("Kurulum eksik"), true, false},
      {"no account", true, {}, tr("Eşleştirme bekleniyor"), false, true},
      {"connecting", true, {status(false)}, tr("Bağlanıyor…"), false, true},
      {"connecting after an error", true, {status(false, {}, {}, "boom")}, tr("Bağlanıyor…"), true, true},
      {"printing with a jam", true,
       {status(true, {printer("P", {kJam})}, {engine::ActiveJob{"j", "Q", "sending", std::nullopt}})},
       tr_args("Yazdırılıyor · {printer}", {{"printer", isolated("Q")}}), true, false},
      {"printer problem", true, {status(true, {printer("P", {kJam})})}, tr("Yazıcıda sorun var"), true, false},
      {"warnings only", true, {status(true, {printer("P", {kLowToner})})},
       tr_args("Hazır · {count} yazıcı", {{"count", 1}}), false, true},
      {"ready, one account", true, {status(true, {printer("A"), printer("B"), printer("C")})},
       tr_args("Hazır · {count} yazıcı", {{"count", 3}}), false, true},
      {"ready, two accounts", true, {status(true, {printer("A"), printer("B")}), status(false, {printer("A"), printer("C")})},
       tr_args("Hazır · {count} yazıcı · {accounts} hesap", {{"count", 3}, {"accounts", 2}}), false, true},
  };
  for (const Case& c : cases) {
    WindowFixture f;
    int n = 0;
    for (const auto& s : c.accounts) f.add_entry("id" + std::to_string(n++), s);
    UiState state = build_ui_state(*f.shared, *f.app);
    // configured is overwritten after building, so each case sets it independently of the
    // fixture's backend settings.
    state.configured = c.configured;
    const TrayLook look = tray_look(state);
    EXPECT_EQ(look.status, c.status) << c.name;
    // The tooltip is always the status text behind the same fixed prefix.
    EXPECT_EQ(look.tooltip, "Kelvra – " + c.status) << c.name;
    EXPECT_EQ(look.alert, c.alert) << c.name;
    EXPECT_EQ(look.is_template, c.is_template) << c.name;
  }
}

// An account whose engine has ended without reaching the service (nothing retries) asks for the
// user: the status says so and the picture is the alert one, whatever the other accounts do.
TEST(WindowState, TrayAsksForAttentionWhileAnAccountCannotConnect) {
  const std::string attention = tr("Bir hesapta sorun var");
  // The stuck account's last_error alone would only give "connecting after an error". Its
  // needs_action flag is what raises the attention status.
  const engine::EngineStatus stuck = status(false, {}, {}, "Bu hesabın kayıtlı anahtarı bozuk.");
  struct Case {
    const char* name;
    bool configured;
    std::vector<engine::EngineStatus> healthy;  // accounts before the one that cannot connect
    std::string status;
    bool alert;
    bool is_template;
  } cases[] = {
      {"alone", true, {}, attention, true, true},
      {"next to a connected account", true, {status(true, {printer("A")})}, attention, true, true},
      {"next to a printing account", true,
       {status(true, {printer("A")}, {engine::ActiveJob{"j", "A", "sending", std::nullopt}})}, attention, true, true},
      {"next to a jammed printer", true, {status(true, {printer("P", {kJam})})}, attention, true, false},
      {"not configured", false, {}, tr("Kurulum eksik"), true, true},
  };
  for (const Case& c : cases) {
    WindowFixture f;
    int n = 0;
    for (const auto& s : c.healthy) f.add_entry("id" + std::to_string(n++), s);
    // The stuck entry is added last, so accounts.back() is the one whose needs_action is set
    // below.
    f.add_entry("stuck", stuck);
    {
      std::lock_guard lock(f.shared->view_mutex);
      f.shared->view.accounts.back().needs_action = true;
    }
    UiState state = build_ui_state(*f.shared, *f.app);
    state.configured = c.configured;
    // Checks that build_ui_state carries needs_action from the entry into the account before the
    // tray is judged.
    ASSERT_TRUE(state.accounts.back().needs_action) << c.name;
    const TrayLook look = tray_look(state);
    EXPECT_EQ(look.status, c.status) << c.name;
    EXPECT_EQ(look.alert, c.alert) << c.name;
    EXPECT_EQ(look.is_template, c.is_template) << c.name;
  }
}

TEST(WindowState, PublishUpdatesTheTrayOnTheMainThreadThenEmits) {
  WindowFixture f;
  // Without tray handles, publish_state only emits the state event and queues nothing on the main
  // thread.
  publish_state(*f.app, *f.shared);  // no tray yet: only the event
  EXPECT_EQ(f.app->main_thread_runs(), 0);
  EXPECT_EQ(f.app->state_count(), 1u);

  auto tray = std::make_shared<kelvra_test::RecordingTray>(tray_picture_normal(), tray_picture_alert());
  set_tray_handles(*f.shared, tray);
  f.add_entry("a", status(true, {printer("P", {kJam})}));
  // The tray is changed in one main-thread run, as three calls in a fixed order: status text,
  // tooltip, then icon. The jam selects the alert picture with the template flag off.
  publish_state(*f.app, *f.shared);
  EXPECT_EQ(f.app->main_thread_runs(), 1);
  EXPECT_EQ(tray->calls(), (std::vector<std::string>{"text status " + tr("Yazıcıda sorun var"),
                                                     "tooltip Kelvra – " + tr("Yazıcıda sorun var"), "icon alert colour"}));
  // The emitted event is exactly the serialisation of the current state.
  EXPECT_EQ(f.app->last_state(), serialize_ui_state(build_ui_state(*f.shared, *f.app)));
}

// The engines republish their status at every printer check: a state that looks the same on
// the tray leaves the tray (and the main thread) alone, but still reaches the page.
TEST(WindowState, PublishLeavesAnUnchangedTrayAlone) {
  WindowFixture f;
  auto tray = std::make_shared<kelvra_test::RecordingTray>(tray_picture_normal(), tray_picture_alert());
  set_tray_handles(*f.shared, tray);
  f.add_entry("a", status(true, {printer("P")}));
  publish_state(*f.app, *f.shared);
  // The second publish has the same look as the first, so it gets no main-thread run and no tray
  // calls, yet state_count reaches 2.
  publish_state(*f.app, *f.shared);
  EXPECT_EQ(f.app->main_thread_runs(), 1);
  EXPECT_EQ(tray->calls().size(), 3u);
  EXPECT_EQ(f.app->state_count(), 2u);

  // Account b adds no printer, so the count stays 1, but the status gains the account count and
  // the look changes.
  f.add_entry("b", status(true));  // a second account: the status line counts it
  publish_state(*f.app, *f.shared);
  EXPECT_EQ(f.app->main_thread_runs(), 2);

  // New tray handles are brought up to date even when the look is the same.
  auto rebuilt = std::make_shared<kelvra_test::RecordingTray>(tray_picture_normal(), tray_picture_alert());
  set_tray_handles(*f.shared, rebuilt);
  publish_state(*f.app, *f.shared);
  EXPECT_EQ(f.app->main_thread_runs(), 3);
  EXPECT_EQ(rebuilt->calls().size(), 3u);
}

// A busy main thread stalls no publisher: the state reaches the page at once, the tray's change
// waits in one queued call, and that call shows the latest look, whatever came in between.
TEST(WindowState, PublishNeverWaitsForTheMainThreadAndTheLatestLookWins) {
  const std::string jam = tr("Yazıcıda sorun var");
  const std::string ready = tr_args("Hazır · {count} yazıcı", {{"count", 1}});
  struct Case {
    std::string name;
    bool jam_first;   // the tray shows the jammed printer before the main thread is held
    std::vector<bool> jams_while_held;  // each publish while held: jammed or not
    std::string status_after;
  };
  const std::vector<Case> cases = {
      {"one new look", false, {true}, jam},
      {"a new look, then back to the one on the tray", false, {true, false}, ready},
      {"a new look, then back to the jam on the tray", true, {false, true}, jam},
      {"the look on the tray, then a new one", false, {false, true}, jam},
  };
  for (const Case& c : cases) {
    WindowFixture f;
    auto tray = std::make_shared<kelvra_test::RecordingTray>(tray_picture_normal(), tray_picture_alert());
    set_tray_handles(*f.shared, tray);
    f.add_entry("a", status(true, {c.jam_first ? printer("P", {kJam}) : printer("P")}));
    publish_state(*f.app, *f.shared);
    tray->clear();

    f.app->hold_main_thread();
    for (bool jammed : c.jams_while_held) {
      {
        std::lock_guard lock(f.shared->view_mutex);
        f.shared->view.accounts[0].engine_status.printers = {jammed ? printer("P", {kJam}) : printer("P")};
      }
      publish_state(*f.app, *f.shared);  // returns while the main thread is busy
    }
    // Every publish emits its own state event, so events do not wait for the held thread.
    EXPECT_EQ(f.app->state_count(), 1 + c.jams_while_held.size()) << c.name;
    EXPECT_TRUE(tray->calls().empty()) << c.name;
    // Several publishes while held still leave exactly one queued call, which reads the look when
    // it runs.
    EXPECT_EQ(f.app->queued_on_main_thread(), 1u) << c.name;

    f.app->release_main_thread();
    const std::vector<std::string> calls = tray->calls();
    ASSERT_EQ(calls.size(), 3u) << c.name;
    EXPECT_EQ(calls[0], "text status " + c.status_after) << c.name;

    // What the tray shows is what the next publish compares with: the same state changes nothing,
    // the other one is shown.
    tray->clear();
    publish_state(*f.app, *f.shared);
    EXPECT_TRUE(tray->calls().empty()) << c.name;
    {
      std::lock_guard lock(f.shared->view_mutex);
      // Switching to the other look proves that the record was updated by the queued call: a
      // change is still detected.
      f.shared->view.accounts[0].engine_status.printers = {c.status_after == jam ? printer("P") : printer("P", {kJam})};
    }
    publish_state(*f.app, *f.shared);
    ASSERT_EQ(tray->calls().size(), 3u) << c.name;
    EXPECT_EQ(tray->calls()[0], "text status " + (c.status_after == jam ? ready : jam)) << c.name;
  }
}

// A publish that comes while the main thread is showing a look (another thread's) is shown
// after it: the record of what is on the tray is never a look behind.
TEST(WindowState, APublishCrossingTheMainThreadsChangeIsShownAfterIt) {
  WindowFixture f;
  // CrossingTray runs cross once, from inside the first set_item_text call. std::exchange empties
  // cross before it runs, so later text calls do not run it again.
  class CrossingTray final : public kelvra_test::RecordingTray {
   public:
    using RecordingTray::RecordingTray;
    void set_item_text(std::string_view item, std::string_view text) override {
      RecordingTray::set_item_text(item, text);
      if (cross) std::exchange(cross, {})();
    }
    std::function<void()> cross;
  };
  auto tray = std::make_shared<CrossingTray>(tray_picture_normal(), tray_picture_alert());
  set_tray_handles(*f.shared, tray);
  f.add_entry("a", status(true, {printer("P")}));
  publish_state(*f.app, *f.shared);
  // While the main thread shows the jam, an engine's publish of the mended printer comes in (on
  // another thread; the main thread is busy, so it is queued).
  tray->cross = [&] {
    f.app->hold_main_thread();
    std::thread engine([&] {
      {
        std::lock_guard lock(f.shared->view_mutex);
        f.shared->view.accounts[0].engine_status.printers = {printer("P")};
      }
      publish_state(*f.app, *f.shared);
    });
    engine.join();
  };
  {
    std::lock_guard lock(f.shared->view_mutex);
    f.shared->view.accounts[0].engine_status.printers = {printer("P", {kJam})};
  }
  tray->clear();
  publish_state(*f.app, *f.shared);
  // Releasing runs the queued publish after the jam has been shown. The test checks that the final
  // icon is the normal template picture and that the ready text was written exactly once.
  f.app->release_main_thread();
  const std::vector<std::string> calls = tray->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "icon normal template");
  const std::string ready = "text status " + tr_args("Hazır · {count} yazıcı", {{"count", 1}});
  EXPECT_EQ(std::count(calls.begin(), calls.end(), ready), 1);
}

// A tray whose every change checks that no lock of Shared is held meanwhile.
class LockCheckingTray final : public TrayControls {
 public:
  explicit LockCheckingTray(Shared& shared) : shared_(shared) {}
  void set_icon(std::string_view, bool) override { check(); }
  void set_tooltip(std::string_view) override { check(); }
  void set_item_text(std::string_view, std::string_view) override { check(); }
  void set_item_enabled(std::string_view, bool) override { check(); }
  int checks = 0;
  int held = 0;

 private:
  void check() {
    ++checks;
    for (std::mutex* m : {&shared_.view_mutex, &shared_.tray_mutex}) {
      if (m->try_lock()) {
        m->unlock();
      } else {
        ++held;
      }
    }
  }
  Shared& shared_;
};

TEST(WindowState, TrayIsChangedWithNoLockHeld) {
  WindowFixture f;
  auto tray = std::make_shared<LockCheckingTray>(*f.shared);
  set_tray_handles(*f.shared, tray);
  f.add_entry("a", status(true));
  publish_state(*f.app, *f.shared);
  set_available_update(*f.shared, *f.app, api::Release{"linux", "9.0.0", "https://d", std::nullopt, false});
  // Five checks are expected: the three publish calls (text, tooltip, icon) plus two calls made by
  // set_available_update.
  EXPECT_EQ(tray->checks, 5);
  EXPECT_EQ(tray->held, 0);
}

TEST(WindowState, TrayPicturesAreTheTwoBuiltInPngs) {
  for (std::string_view png : {tray_picture_normal(), tray_picture_alert()}) {
    // More than 24 bytes are needed, so that the signature, the width and height at offsets 16 to
    // 23, and the two bytes at 24 and 25 can be read.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // IHDR: 44 x 44, 8 bits, RGBA (colour type 6).
    EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\0\x2c\0\0\0\x2c", 8));
    // Byte 24 is the bit depth and byte 25 the colour type.
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
  }
  EXPECT_NE(tray_picture_normal(), tray_picture_alert());
}

}  // namespace
}  // namespace kelvra_agent::state::testing
