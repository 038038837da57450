/*
 * Shows WebKit's question about leaving a page as a modal GTK dialog and passes the choice back.
 * The asking function returns while the dialog is still open; the answer comes later from a
 * button, from the dialog's destruction, or from the function that answers yes for a whole parent
 * window. Each route ends in the same record, attached to the dialog, where the first answer wins.
 */
#include "shell/gtk/leave_dialog.hpp"

namespace velmora::shell::gtk {

namespace {

constexpr const char* kPendingKey = "velmora-leave-question";

// WebKit's question, held until it is answered; answered once.
struct Pending {
    WebKitScriptDialog* question;
    bool answered = false;

    // The choice must be set before the close, which hands it to WebKit.
    void answer(bool leave) {
        if (answered)
            return;
        answered = true;
        webkit_script_dialog_confirm_set_confirmed(question, leave ? TRUE : FALSE);
        webkit_script_dialog_close(question);
    }
};

void on_response(GtkDialog* dialog, int response, gpointer) {
    auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(dialog), kPendingKey));
    // Closing the dialog by Escape gives a response other than ACCEPT, so it counts as staying.
    if (pending)
        pending->answer(response == GTK_RESPONSE_ACCEPT);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

} // namespace

void ask_to_leave(GtkWindow* parent, WebKitScriptDialog* dialog) {
    // The wording of WebKit's own dialog, which users of WebKit browsers know.
    GtkWidget* window = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "Are you sure you want to leave this page?");
    const char* message = webkit_script_dialog_get_message(dialog);
    if (message && *message)
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s", message);
    gtk_dialog_add_buttons(GTK_DIALOG(window), "Stay on Page", GTK_RESPONSE_REJECT, "Leave Page",
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Staying loses nothing, so it is what Enter and Escape choose.
    gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_REJECT);
    gtk_window_set_title(GTK_WINDOW(window), "Leave page?");

    // The reference keeps the question valid after this function returns.
    auto* pending = new Pending{webkit_script_dialog_ref(dialog)};
    // Runs when the dialog is finalized; a question still open then, say because the parent was
    // destroyed, is answered with stay.
    g_object_set_data_full(G_OBJECT(window), kPendingKey, pending, [](gpointer data) {
        auto* held = static_cast<Pending*>(data);
        held->answer(false);
        webkit_script_dialog_unref(held->question);
        delete held;
    });
    g_signal_connect(window, "response", G_CALLBACK(on_response), nullptr);
    gtk_widget_show(window);
}

void answer_leave_questions(GtkWindow* parent) {
    // The list is a copy, so destroying a dialog inside the loop doesn't disturb the walk.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(window), kPendingKey));
        if (!pending || gtk_window_get_transient_for(window) != parent)
            continue;
        // Must precede the destroy, whose cleanup would otherwise answer stay.
        pending->answer(true);
        gtk_widget_destroy(GTK_WIDGET(window));
    }
    g_list_free(toplevels);
}

} // namespace velmora::shell::gtk
