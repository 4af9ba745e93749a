#include "kelvra/agent/shell/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kelvra/agent/shell/assets.hpp"
#include "kelvra/agent/shell/setup_error_dialog.hpp"
#include "kelvra/agent/shell/view_module.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/core/util/build_config.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_agent::shell {
namespace {

namespace log = kelvra_core::util::log;
using kelvra_core::util::Err;
using kelvra_core::util::Result;
using nlohmann::json;

constexpr const char* kTarget = "kelvra_agent::shell";
constexpr const char* kApplicationId = "com.dorvanek.kelvra.agent";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";
// Shown in the window when its view module cannot be loaded.
constexpr std::string_view kViewMissingText = "Kelvra penceresi açılamadı. Kelvra'yu yeniden yükleyin.";

// One piece of work posted to the main thread by a thread that waits for it.
class GtkTray final : public state::TrayControls {
 public:
  GtkTray(AppIndicator* indicator, std::filesystem::path icon_dir, std::map<std::string, GtkWidget*> items)
      : indicator_(indicator), icon_dir_(std::move(icon_dir)), items_(std::move(items)) {}
  ~GtkTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  // The indicator takes icons by name from a folder: each picture is written once under a
  // name made from its content.
  Result<std::string, std::string> install_icon(std::string_view png_bytes) {
    std::string name = "kelvra-tray-" + std::to_string(std::hash<std::string_view>{}(png_bytes));
    auto path = icon_dir_ / (name + ".png");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      std::filesystem::create_directories(icon_dir_, ec);
      auto temp = path;
      temp += ".tmp";
      {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(png_bytes.data(), static_cast<std::streamsize>(png_bytes.size()));
        if (!out) return Err(std::string("cannot write the tray icon to ") + temp.string());
      }
      std::filesystem::rename(temp, path, ec);
      if (ec) return Err(ec.message());
    }
    return name;
  }

  void set_icon(std::string_view png_bytes, bool /*is_template*/) override {
    // The template flag has no meaning for the indicator: the picture is shown as it is.
    auto name = install_icon(png_bytes);
    if (!name) {
      log::warn(kTarget, "tray icon not changed: {}", name.error());
      return;
    }
    app_indicator_set_icon_full(indicator_, name->c_str(), "Kelvra");
  }

  void set_tooltip(std::string_view text) override {
    // A status notifier's title is what the tray shows on hover.
    app_indicator_set_title(indicator_, std::string(text).c_str());
  }

  void set_item_text(std::string_view item_id, std::string_view text) override {
    if (auto* item = find(item_id)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), std::string(text).c_str());
  }

  void set_item_enabled(std::string_view item_id, bool enabled) override {
    if (auto* item = find(item_id)) gtk_widget_set_sensitive(item, enabled);
  }

 private:
  GtkWidget* find(std::string_view id) {
    auto it = items_.find(std::string(id));
    return it == items_.end() ? nullptr : it->second;
  }

  AppIndicator* indicator_;
  std::filesystem::path icon_dir_;
  std::map<std::string, GtkWidget*> items_;
};

class DesktopShell final : public main::Shell, public std::enable_shared_from_this<DesktopShell> {
 public:
  DesktopShell(main::ShellHandlers handlers, DesktopFacilities facilities, ShellOptions options)
      : handlers_(std::move(handlers)), facilities_(std::move(facilities)), options_(options),
        main_thread_(std::this_thread::get_id()) {}

  ~DesktopShell() override {
    if (scheme_bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(scheme_bus_, scheme_subscription_);
      g_object_unref(scheme_bus_);
    }
    if (app_ != nullptr) g_object_unref(app_);
  }

  int run() {
    app_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    if (app_ == nullptr) {
      std::fputs("failed to build Kelvra\n", stderr);
      return 1;
    }
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<DesktopShell*>(self)->on_startup();
                     }), this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<DesktopShell*>(self)->on_activate();
                     }), this);
    // The agent reads its own arguments; the application sees only the program name, so a
    // second launch with "--hidden" is a plain activation of the running agent.
    char program[] = "kelvra-agent";
    char* argv[] = {program, nullptr};
    // A logout, Ctrl+C or a closed terminal ends the agent as its "quit" does: every engine
    // reports itself offline first. The sources run on the main loop, after set-up.
    guint signal_sources[] = {g_unix_signal_add(SIGTERM, &DesktopShell::on_quit_signal, this),
                              g_unix_signal_add(SIGINT, &DesktopShell::on_quit_signal, this),
                              g_unix_signal_add(SIGHUP, &DesktopShell::on_quit_signal, this)};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    for (guint source : signal_sources) g_source_remove(source);
    close_main_thread();
    if (handlers_.on_exit) handlers_.on_exit();
    if (setup_error_) return 1;
    return exit_code_set_ ? exit_code_ : status;
  }

  // --- state::AppHandle

  void post_to_main_thread(std::function<void()> work) override {
    if (on_main_thread()) {
      work();
      return;
    }
    post_to_main(std::move(work));
  }

  void emit(std::string_view event, std::string payload_json) override {
    // Without a view nobody reads events (the page asks for the state when it loads): the
    // main thread is not woken for them.
    if (!page_made_.load()) return;
    post_to_main([this, event = std::string(event), payload = std::move(payload_json)] {
      deliver_event(event, payload);
    });
  }

  void show_window() override {
    post_to_main_thread([this] {
      if (window_ == nullptr) return;
      ensure_view();
      // Shown, then restored, then focused; each step on its own.
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void hide_window() override {
    post_to_main_thread([this] {
      if (window_ != nullptr) gtk_widget_hide(window_);
    });
  }

  platform::LoginItem& login_item() override { return *facilities_.login_item; }
  platform::UrlOpener& url_opener() override { return *facilities_.url_opener; }
  platform::Notifier& notifier() override { return *facilities_.notifier; }

  void exit(int code) override {
    {
      std::lock_guard lock(calls_mutex_);
      if (!exit_code_set_) {
        exit_code_ = code;
        exit_code_set_ = true;
      }
    }
    post_to_main([this] { g_application_quit(G_APPLICATION(app_)); });
  }

  // --- main::Shell

  void set_accessory_policy() override {}

  Result<std::shared_ptr<state::TrayControls>, std::string> build_tray(main::TrayLayout layout) override {
    tray_layout_ = std::move(layout);
    GtkWidget* menu = gtk_menu_new();
    std::map<std::string, GtkWidget*> items;
    for (const auto& entry : tray_layout_.menu) {
      GtkWidget* widget = nullptr;
      if (entry.id.empty()) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(widget, entry.enabled);
        g_object_set_data_full(G_OBJECT(widget), "kelvra-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                           auto* shell = static_cast<DesktopShell*>(self);
                           std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelvra-id"));
                           if (shell->tray_layout_.on_menu_event) shell->tray_layout_.on_menu_event(id);
                         }), this);
        items[entry.id] = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);

    auto icon_dir = private_icon_folder();
    // Without a tray host the indicator falls back to a GTK status icon, which looks for its
    // folder on the default icon theme's search path and reads past the end of that list when
    // the folder is missing: it is put there first.
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
    AppIndicator* indicator =
        app_indicator_new_with_path(tray_layout_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                    icon_dir.c_str());
    if (indicator == nullptr) return Err(std::string("cannot create the tray icon"));
    auto tray = std::make_shared<GtkTray>(indicator, icon_dir, items);
    auto icon = tray->install_icon(tray_layout_.png_bytes);
    if (!icon) return Err(icon.error());
    app_indicator_set_icon_full(indicator, icon->c_str(), "Kelvra");
    app_indicator_set_title(indicator, tray_layout_.tooltip.c_str());
    // The indicator opens the menu on a click itself; its secondary activation (a middle click)
    // stands for the double click of other trays and runs the "open" item.
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    auto open = items.find("open");
    if (open != items.end()) app_indicator_set_secondary_activate_target(indicator, open->second);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::shared_ptr<state::TrayControls>(tray);
  }

  void prevent_close() override { close_prevented_ = true; }

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Queues `work` on the main loop unless the loop has ended.
  void post_to_main(std::function<void()> work) {
    {
      std::lock_guard lock(calls_mutex_);
      if (closed_) return;
    }
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // After the loop nothing runs on the main thread any more: later work is dropped.
  void close_main_thread() {
    std::lock_guard lock(calls_mutex_);
    closed_ = true;
  }

  std::filesystem::path private_icon_folder() const {
    const char* runtime = g_get_user_runtime_dir();
    return std::filesystem::path(runtime) / "kelvra-agent" / "icons";
  }

  void on_startup() {
    g_application_hold(G_APPLICATION(app_));
    if (g_application_get_dbus_connection(G_APPLICATION(app_)) == nullptr) {
      log::warn(kTarget, "no session bus: a second launch cannot reach this agent (the data folder's lock still keeps it alone)");
    }
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), "Kelvra");
    gtk_window_set_default_size(GTK_WINDOW(window_), 440, 680);
    GdkGeometry limits{};
    limits.min_width = 400;
    limits.min_height = 560;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(window_, "main");
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<DesktopShell*>(self)->on_close_requested();
                     }), this);
    if (options_.automation) start_automation();
  }

  static gboolean on_quit_signal(gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    if (self->quit_signalled_) return G_SOURCE_CONTINUE;  // the first one is already on its way
    self->quit_signalled_ = true;
    // A second quit signal ends the process at once, as that signal does by default, whatever
    // the quit is waiting for (the journal is written atomically: nothing is lost).
    for (int quit_signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(quit_signal, SIG_DFL);
    log::info(kTarget, "asked to end by a signal: quitting");
    if (self->setup_done_ && self->handlers_.on_quit_request) {
      self->handlers_.on_quit_request(self->shared_from_this());
    } else {
      self->exit(0);  // nothing runs yet that could report
    }
    return G_SOURCE_CONTINUE;
  }

  gboolean on_close_requested() {
    close_prevented_ = false;
    if (handlers_.on_window_event && setup_done_) {
      handlers_.on_window_event(shared_from_this(), main::WindowEvent{"main", main::WindowEventKind::CloseRequested});
    }
    if (close_prevented_) {
      gtk_widget_hide(window_);
      return TRUE;
    }
    return FALSE;
  }

  void on_activate() {
    if (setup_started_) {
      if (setup_done_ && handlers_.on_second_instance) handlers_.on_second_instance(shared_from_this());
      return;
    }
    setup_started_ = true;
    auto result = handlers_.setup ? handlers_.setup(shared_from_this()) : kelvra_core::util::Status<std::string>(kelvra_core::util::Unit{});
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      setup_error_ = true;
      // Started from the menu, nobody reads standard error: the agent ends once the user has
      // read the error.
      if (!stderr_is_a_terminal()) {
        show_setup_error_dialog(result.error(), [app = app_] { g_application_quit(G_APPLICATION(app)); });
        return;
      }
      g_application_quit(G_APPLICATION(app_));
      return;
    }
    setup_done_ = true;
  }

  // --- the web view, in its own module (page_view.hpp)

  // Loads the view's module once; false (logged) when it cannot be loaded.
  bool load_page() {
    if (page_) return true;
    if (page_failed_) return false;
    page_failed_ = true;
    auto make = load_view_entry();
    if (!make) {
      show_view_failure();
      return false;
    }
    // The module stays loaded for the life of the program, as the view does.
    PageHooks hooks;
    hooks.on_command = [this](std::string command, json args, std::function<void(bool, std::string)> answer) {
      auto answer_text = [answer = std::move(answer)](bool ok, main::AnswerValue value) {
        answer(ok, std::move(value.json_text));
      };
      main::WindowInvocation invocation{std::move(command), std::move(args), std::move(answer_text)};
      return handlers_.on_command && handlers_.on_command(shared_from_this(), std::move(invocation));
    };
    hooks.ready = [this] { return setup_done_; };
    hooks.post_to_main = [this](std::function<void()> work) { post_to_main(std::move(work)); };
    hooks.warn = [](std::string_view text) { log::warn(kTarget, "{}", text); };
    hooks.find_asset = [](std::string_view path) -> std::optional<std::pair<std::string_view, std::string_view>> {
      auto asset = find_asset(path);
      if (!asset) return std::nullopt;
      return std::pair{asset->bytes, asset->mime_type};
    };
    hooks.content_security_policy = std::string(content_security_policy());
    hooks.dialog_texts = [] {
      return DialogTexts{"Kelvra", state::tr("Tamam"), state::tr("Vazgeç"), state::ui_language() == "ar"};
    };
    follow_colour_scheme();
    page_.reset((*make)(window_, options_.automation, std::move(hooks)));
    page_failed_ = false;
    page_made_ = true;
    return true;
  }

  // The module's entry point, or nothing (logged with every place it was looked for).
  std::optional<MakePageView> load_view_entry() {
    auto search = find_view_module(platform::own_program_path());
    std::string tried;
    for (const auto& path : search.tried) tried += (tried.empty() ? "" : ", ") + path.string();
    if (!search.found) {
      log::error(kTarget, "the window's view cannot be loaded: {} not found (looked at: {})", kPageViewModuleName,
                 tried.empty() ? "nothing, the program's own path is unknown" : tried);
      return std::nullopt;
    }
    auto make = load_view_module(*search.found, kelvra_core::util::build::kAgentVersion);
    if (!make) {
      log::error(kTarget, "the window's view cannot be loaded: {}", make.error());
      return std::nullopt;
    }
    return *make;
  }

  // Without its view the window says why in a sentence, in the user's language, rather than
  // staying blank.
  void show_view_failure() {
    if (window_ == nullptr || gtk_bin_get_child(GTK_BIN(window_)) != nullptr) return;
    GtkWidget* label = gtk_label_new(state::tr(kViewMissingText).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_margin_start(label, 32);
    gtk_widget_set_margin_end(label, 32);
    gtk_container_add(GTK_CONTAINER(window_), label);
    gtk_widget_show(label);
  }

  // --- light or dark, as the desktop is set

  // WebKit takes the page's light or dark scheme from GTK's dark-theme preference, which GTK 3
  // does not take from the desktop: the desktop's own setting is read from its settings portal
  // ("color-scheme": 1 dark, 2 light, 0 no preference) and followed while it changes. Without a
  // portal, or with no preference, GTK's own setting stays.
  void follow_colour_scheme() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    GtkSettings* settings = gtk_settings_get_default();
    if (bus == nullptr || settings == nullptr || scheme_bus_ != nullptr) return;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &gtk_prefers_dark_, nullptr);
    scheme_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    scheme_subscription_ = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
            gpointer self) {
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
          const char* space = nullptr;
          const char* key = nullptr;
          GVariant* value = nullptr;
          g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
          if (g_str_equal(space, kAppearance) && g_str_equal(key, kColourScheme)) {
            static_cast<DesktopShell*>(self)->apply_colour_scheme(value);
          }
          g_variant_unref(value);
        },
        this, nullptr);
    g_dbus_connection_call(
        bus, kPortalName, kPortalPath, kPortalSettings, "Read", g_variant_new("(ss)", kAppearance, kColourScheme),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply == nullptr) return;  // no portal: GTK's own setting stays
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          static_cast<DesktopShell*>(self)->apply_colour_scheme(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        },
        this);
  }

  void apply_colour_scheme(GVariant* value) {
    // The older Read answer wraps the number in one variant more.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
      GVariant* next = g_variant_get_variant(inner);
      g_variant_unref(inner);
      inner = next;
    }
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
      guint32 scheme = g_variant_get_uint32(inner);
      gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : gtk_prefers_dark_;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    g_variant_unref(inner);
  }

  void ensure_view() {
    if (load_page()) page_->ensure_view();
  }

  void deliver_event(const std::string& event, const std::string& payload) {
    if (page_) page_->deliver_event(event, payload);
  }

  // --- automation (tests drive the real window through WebKitWebDriver)

  void start_automation() {
    if (load_page()) page_->start_automation();
  }

  main::ShellHandlers handlers_;
  DesktopFacilities facilities_;
  ShellOptions options_;
  std::thread::id main_thread_;

  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<PageView> page_;
  bool page_failed_ = false;
  GDBusConnection* scheme_bus_ = nullptr;
  guint scheme_subscription_ = 0;
  gboolean gtk_prefers_dark_ = FALSE;
  std::atomic<bool> page_made_{false};  // read by emit() on any thread
  main::TrayLayout tray_layout_;

  bool setup_started_ = false;
  bool setup_done_ = false;
  bool setup_error_ = false;
  bool quit_signalled_ = false;  // main thread only
  bool close_prevented_ = false;


  std::mutex calls_mutex_;
  bool closed_ = false;
  int exit_code_ = 0;
  bool exit_code_set_ = false;
};

}  // namespace

int run(main::ShellHandlers handlers, DesktopFacilities facilities, ShellOptions options) {
  auto shell = std::make_shared<DesktopShell>(std::move(handlers), std::move(facilities), options);
  return shell->run();
}

}  // namespace kelvra_agent::shell
