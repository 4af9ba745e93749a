// The web view of the agent's window, built as the module kelvra-agent-view.so (page_view.hpp).
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "kelvra/agent/shell/page_view.hpp"
#include "page_bridge.hpp"

namespace kelvra_agent::shell {
namespace {

using nlohmann::json;

// Whether `uri` is one of our own pages: the built-in scheme and host, nothing else.
bool is_own_page(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, "kelvra://app/"); }

// The page keeps no website data (no cookies, storage, caches, HSTS list): an ephemeral context
// holds it all in memory, so the view writes nothing under the user's data and cache folders
// (the default context would make ~/.local/share/kelvra-agent and ~/.cache/kelvra-agent).
// One for the process: the page's scheme and automation are registered on it.
WebKitWebContext* page_context() {
  // The ephemeral context is made on the first call and then kept for the whole process. Each
  // view, the custom scheme and automation all use this one context, so anything registered on it
  // applies to every later view.
  static WebKitWebContext* const context = webkit_web_context_new_ephemeral();
  return context;
}

// Makes its web view only when first asked. It serves the page's files from the custom scheme,
// passes the page's commands to hooks_ and pushes events back into the page. Each WebKit callback
// gets `this` as user data, so the object must outlive the view and the context's scheme handler.
class WebPageView final : public PageView {
 public:
  // The constructor only stores the window, the automation flag and the hooks. No WebKit object
  // exists until ensure_view, so start_automation can be called first.
  WebPageView(GtkWidget* window, bool automation, PageHooks hooks)
      : window_(window), automation_(automation), hooks_(std::move(hooks)) {}

  // Does nothing once view_ is set. The first call does, in order: register the scheme, install
  // the bridge script and the message handler, make the settings, create the view, connect its
  // signals, add it to the window, then load kPageUrl.
  void ensure_view() override {
    if (view_ != nullptr) return;
    WebKitWebContext* context = page_context();
    // The flag keeps this object from registering the scheme on the shared context twice. The
    // handler resolves each request through serve_asset on this object.
    if (!scheme_registered_) {
      scheme_registered_ = true;
      webkit_web_context_register_uri_scheme(
          context, kPageScheme, +[](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<WebPageView*>(self)->serve_asset(request);
          }, this, nullptr);
      // The context's security manager treats the scheme as secure and as allowing CORS requests.
      auto* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    }

    // Each view gets its own content manager. The bridge script is injected at document start and
    // in the top frame only. The std::string temporary stays alive until the end of the full
    // expression, so its c_str pointer is valid during the call.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    // The detailed signal name limits this callback to messages posted to kMessageHandlerName.
    // Returning TRUE claims the message, so WebKit waits for the reply that on_page_message gives.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<WebPageView*>(self)->on_page_message(value, reply);
                       return TRUE;
                     }), this);
    // With the reply variant, the page's postMessage returns a promise. The bridge script parses
    // the string it resolves with as the answer envelope.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    constexpr bool kDebug = false;
#else
    constexpr bool kDebug = true;
#endif
    // Developer tools are on only in builds without NDEBUG. File-URL access and windows opened by
    // script are always off.
    webkit_settings_set_enable_developer_extras(settings, kDebug);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The context, the content manager and the automation flag are construct properties, so the
    // view is built with g_object_new. The view keeps its own references, which is why the local
    // settings and content references are released right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                         "user-content-manager", content, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // TRUE from decide_policy means the decision was made here. FALSE leaves WebKit's default
    // handling in place.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                            WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<WebPageView*>(self)->decide_policy(decision, type);
                     }), this);
    // New windows are never opened.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }), nullptr);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog,
                                                            gpointer self) -> gboolean {
                       return static_cast<WebPageView*>(self)->show_script_dialog(dialog);
                     }), this);
    // Loading kPageUrl starts a request on the custom scheme, which serve_asset answers.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kPageUrl);
  }

  // Does nothing before ensure_view, or while the view shows a URI outside the own-page prefix.
  // The name and payload go in an a{sv} dictionary of strings. WebKit hands its entries to
  // kDeliverBody as the named arguments `event` and `payload`, so neither value is ever parsed as
  // script. The body length -1 means NUL-terminated, and the result is not awaited.
  void deliver_event(const std::string& event, const std::string& payload) override {
    if (view_ == nullptr || !is_own_page(webkit_web_view_get_uri(view_))) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // In builds with KELVRA_AUTOMATION, automation is allowed on the shared context. Each session
  // that starts gets application info, and its create-web-view request builds this object's view,
  // or reuses it if it already exists. Other builds only warn through hooks_.
  void start_automation() override {
#ifdef KELVRA_AUTOMATION
    WebKitWebContext* context = page_context();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "kelvra-agent");
                       webkit_application_info_set_version(info, 0, 2, 3);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* page = static_cast<WebPageView*>(self);
                                          page->ensure_view();
                                          return page->view_;
                                        }), self);
                     }), this);
#else
    hooks_.warn("--automation ignored: this build has no test support");
#endif
  }

 private:
  // New-window decisions are always ignored. A navigation is ignored, with a warning, unless its
  // URI starts with the own-page prefix; a link to an https address, for example, leaves the
  // current page in place. Every other decision returns FALSE so WebKit goes on as usual.
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_own_page(uri)) {
        hooks_.warn("navigation refused: the window shows only the agent's own page");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // The page's alert and confirm as a dialog of the window: the product's name as its title, the
  // whole question, the buttons in the user's language. The answer comes back later, so the
  // main loop (and with it the page's commands) keeps running while the question is open.
  // Prompts and leave-page questions keep WebKit's own dialog: the page asks none.
  gboolean show_script_dialog(WebKitScriptDialog* script_dialog) {
    const auto type = webkit_script_dialog_get_dialog_type(script_dialog);
    // Other dialog types return FALSE, so WebKit shows its own dialog. If there is no dialog_texts
    // hook, fixed English texts are used.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const DialogTexts texts = hooks_.dialog_texts ? hooks_.dialog_texts() : DialogTexts{"Kelvra", "OK", "Cancel"};

    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window_));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(dialog), 6);
    // Only a confirm gets a Cancel button. The buttons appear in the action area in the order they
    // are added.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), texts.cancel.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.ok.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    // Long words and long questions wrap; the dialog never grows wider than a reading line.
    GtkWidget* label = gtk_label_new(webkit_script_dialog_get_message(script_dialog));
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // The label is at least 30 characters wide. Its natural width is capped at 60, so longer
    // messages wrap instead of widening the dialog.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_width_chars(GTK_LABEL(label), 30);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_margin_start(label, 18);
    gtk_widget_set_margin_end(label, 18);
    gtk_widget_set_margin_top(label, 18);
    gtk_widget_set_margin_bottom(label, 12);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label, TRUE, TRUE, 0);
    gtk_widget_show(label);

    // gtk_widget_set_direction changes only the widget it is given. set_direction walks every
    // descendant so the label and the buttons also follow a right-to-left language.
    set_direction(dialog, texts.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);

    // Held until the answer: closing it lets the page's script go on.
    webkit_script_dialog_ref(script_dialog);
    // Every response closes the script dialog and destroys the GTK dialog. For a confirm, only the
    // OK button gives true. Escape or closing the window sends another response code, so it gives
    // false.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer held) {
                       auto* script = static_cast<WebKitScriptDialog*>(held);
                       if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                         webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK);
                       }
                       webkit_script_dialog_close(script);
                       gtk_widget_destroy(GTK_WIDGET(widget));
                     }), script_dialog);
    // This unref, run when the dialog is destroyed, balances the ref taken above. The script
    // dialog therefore lives exactly as long as the GTK dialog.
    g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(webkit_script_dialog_unref), script_dialog);
    gtk_widget_show(dialog);
    // The selectable text would start selected; the default button takes the focus instead.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
    return TRUE;
  }

  // Recurses through gtk_container_forall, which also visits internal children such as the action
  // area. The direction is passed through the user-data pointer as an int.
  static void set_direction(GtkWidget* widget, GtkTextDirection direction) {
    gtk_widget_set_direction(widget, direction);
    if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer dir) {
        set_direction(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(dir)));
      }, GINT_TO_POINTER(direction));
    }
  }

  // Drops the leading slash, so a request with path "/index.html" looks up "index.html". A URI
  // outside the own-page prefix gets the same G_IO_ERROR_NOT_FOUND answer as an unknown file.
  void serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto asset = is_own_page(uri) ? hooks_.find_asset(path) : std::nullopt;
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto& [bytes, mime_type] = *asset;
    // The assets live as long as the program: the stream reads them in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    // Makes a NUL-terminated copy of the type, used for both the content type and the header.
    std::string mime(mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every file served carries the hooks' Content-Security-Policy header. The local references
    // are dropped once the request has been finished with the response.
    soup_message_headers_append(headers, "Content-Security-Policy", hooks_.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Rejects the message at once unless the view exists, shows the page scheme and hooks_.ready()
  // holds. The message must be a string holding a JSON object with a string "command". For
  // example, '{"command":5}', text that is not JSON and a non-string value each get "invalid
  // command message". A missing "args" becomes {}.
  void on_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Answers are made as strings in the context of the page's message.
    JSCContext* context = jsc_value_get_context(value);
    auto answer_now = [reply, context](bool ok, const std::string& value_json) {
      auto text = answer_envelope(ok, value_json);
      JSCValue* js = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, js);
      g_object_unref(js);
    };
    // Commands come only from our own page, and only once set-up is done.
    if (view_ == nullptr || !is_own_page(webkit_web_view_get_uri(view_)) || !hooks_.ready()) {
      answer_now(false, failure_json("commands are not available here"));
      return;
    }
    json message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      // With exceptions turned off, text that does not parse gives a discarded value, which
      // is_object() then rejects.
      message = json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
      answer_now(false, failure_json("invalid command message"));
      return;
    }
    std::string command = message["command"].get<std::string>();
    json args = message.contains("args") ? message["args"] : json::object();
    // The reply may come from any thread and after the page is gone: it is handed back to the
    // main thread, where it is answered once.
    webkit_script_message_reply_ref(reply);
    auto held = std::shared_ptr<WebKitScriptMessageReply>(reply, [](WebKitScriptMessageReply* r) {
      webkit_script_message_reply_unref(r);
    });
    auto held_context = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(context)), [](JSCContext* c) {
      g_object_unref(c);
    });
    // The atomic flag is shared by every copy. exchange(true) lets only the first call post a
    // reply and makes later calls return. This holds across threads and across the copy
    // `unanswered`.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::function<void(bool, std::string)> answer = [post = hooks_.post_to_main, held, held_context, answered](
                                                       bool ok, std::string value_json) {
      if (answered->exchange(true)) return;
      post([held, held_context, ok, value_json = std::move(value_json)] {
        auto text = answer_envelope(ok, value_json);
        JSCValue* js = jsc_value_new_string(held_context.get(), text.c_str());
        webkit_script_message_reply_return_value(held.get(), js);
        g_object_unref(js);
      });
    };
    // A copy is taken before answer is moved into the hook. This keeps a working answerer for the
    // not-found case, and it shares the answered flag with the hook's copy.
    auto unanswered = answer;
    // handled is false when there is no on_command hook or when it returns false. For command
    // "foo" the page then gets {"ok":false,"value":"command foo not found"}.
    const bool handled = hooks_.on_command && hooks_.on_command(command, std::move(args), std::move(answer));
    if (!handled) unanswered(false, failure_json("command " + command + " not found"));
  }

  // window_ is not owned. Once ensure_view has run, the window's container holds the view.
  GtkWidget* window_;
  bool automation_;
  PageHooks hooks_;
  WebKitWebView* view_ = nullptr;
  bool scheme_registered_ = false;
};

}  // namespace
}  // namespace kelvra_agent::shell

// C linkage and default visibility let the module's loader find the factory by name. The caller
// owns the WebPageView it returns.
extern "C" __attribute__((visibility("default"))) kelvra_agent::shell::PageView* kelvra_make_page_view(
    GtkWidget* window, bool automation, kelvra_agent::shell::PageHooks hooks) {
  return new kelvra_agent::shell::WebPageView(window, automation, std::move(hooks));
}

// Returns KELVRA_AGENT_VERSION as it was when this module was compiled.
extern "C" __attribute__((visibility("default"))) const char* kelvra_page_view_version() {
  return KELVRA_AGENT_VERSION;
}
