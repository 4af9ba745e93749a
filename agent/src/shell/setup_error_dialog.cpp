/*
 * Shows a set-up error to a user who may have no terminal, as a modal GTK error dialog with no
 * parent. Its title and button words go through the agent's texts, and the error line itself is
 * the secondary text. The dismissal callback is moved to the heap and belongs to the response
 * signal's closure, whose destroy notifier deletes it.
 */
#include "kelvra/agent/shell/setup_error_dialog.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <utility>

#include "kelvra/agent/state/texts.hpp"

namespace kelvra_agent::shell {

// isatty gives 1 only for a terminal and 0 on any failure, so a closed or redirected descriptor
// reads as no terminal.
bool stderr_is_a_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void show_setup_error_dialog(const std::string& error, std::function<void()> dismissed) {
  const std::string title = state::tr("Kelvra başlatılamadı");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  // The error is the program's own English line, as on standard error.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", error.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), state::tr("Tamam").c_str(), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // A screen reader would name it after its kind ("Error") otherwise.
  atk_object_set_name(gtk_widget_get_accessible(dialog), title.c_str());
  // This sets the process-wide default reading direction, which every widget without a direction
  // of its own follows, not only this dialog.
  if (state::ui_language() == "ar") gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
  auto* callback = new std::function<void()>(std::move(dismissed));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
        // The dialog is destroyed before the callback runs, so the callback never sees it open;
        // the heap function is deleted by the notifier passed with the connection, not in this
        // handler.
        gtk_widget_destroy(GTK_WIDGET(self));
        (*static_cast<std::function<void()>*>(data))();
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kelvra_agent::shell
