#include "shell/gtk/external_links.hpp"

#include "config/link_scheme.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/guard.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>

namespace velmora::shell::gtk {

namespace {

// The dialog a view shows, while it shows one.
constexpr const char* kDialogKey = "velmora-external-link-dialog";
constexpr const char* kDialogTitle = "Open Link";
// Long addresses are cut in the dialog's text; the whole address is what is opened.
constexpr std::size_t kShownAddressLength = 200;
// The dialog's Open button takes clicks only after this long, so a page cannot make it appear
// under a click the learner meant for the page.
constexpr guint kAnswerDelayMs = 500;
constexpr auto kDialogFlags = GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);

std::string origin_of_uri(const char* uri) {
    if (!uri || !*uri)
        return {};
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    GCharPtr text(webkit_security_origin_to_string(origin));
    webkit_security_origin_unref(origin);
    return text ? text.get() : std::string();
}

// Inside a Flatpak sandbox the desktop's portal chooses the program, and the sandbox's own list of
// programs says nothing about the learner's; GTK hands the address to the portal by itself.
bool sandboxed() {
    return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

struct Asked {
    std::string uri;
};

void on_response(GtkDialog* dialog, int response, Asked* asked) {
    guarded("external link", [&] {
        if (response == GTK_RESPONSE_ACCEPT) {
            GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
            // Through the OpenURI portal when sandboxed, else the default handler of the scheme. A
            // handler that fails to start leaves the page as it was, like a cancelled dialog.
            GErrorPtr error;
            gtk_show_uri_on_window(parent, asked->uri.c_str(), gtk_get_current_event_time(),
                                   GErrorOut(error));
        }
    });
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void ask(WebKitWebView* view, const std::string& uri, const std::string& scheme) {
    // One question at a time: a page that tries again while the learner thinks gets nothing.
    if (g_object_get_data(G_OBJECT(view), kDialogKey))
        return;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(toplevel))
        return;
    GtkWindow* window = GTK_WINDOW(toplevel);

    std::string program;
    bool known = sandboxed();
    if (!known) {
        GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
        if (handler) {
            known = true;
            program = g_app_info_get_display_name(handler.get());
        }
    }
    std::string shown = uri;
    if (shown.size() > kShownAddressLength) {
        // Cut between characters, never inside one.
        std::size_t end = kShownAddressLength;
        while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80)
            --end;
        shown = shown.substr(0, end) + "\u2026";
    }
    std::string site = origin_of_uri(webkit_web_view_get_uri(view));
    if (site.empty() || site == "null")
        site = "This page";

    GtkWidget* dialog = nullptr;
    if (known) {
        const std::string question = program.empty() ? "Open this link with another program?"
                                                     : "Open this link with " + program + "?";
        dialog = gtk_message_dialog_new(window, kDialogFlags, GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, "%s", question.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                                 "%s wants to open \u201c%s\u201d.", site.c_str(),
                                                 shown.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Open Link",
                               GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    } else {
        const std::string message = "No program on this computer opens " + scheme + ": links.";
        dialog = gtk_message_dialog_new(window, kDialogFlags, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                        "%s", message.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                                 "%s wanted to open \u201c%s\u201d.", site.c_str(),
                                                 shown.c_str());
    }
    gtk_window_set_title(GTK_WINDOW(dialog), kDialogTitle);
    // A message dialog tells assistive technology only its kind ("Question") unless named.
    atk_object_set_name(gtk_widget_get_accessible(dialog), kDialogTitle);
    auto* asked = new Asked{uri};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), asked,
        [](gpointer data, GClosure*) { delete static_cast<Asked*>(data); }, GConnectFlags(0));
    // The view forgets its dialog when the dialog goes, and the dialog goes with the window.
    g_object_set_data(G_OBJECT(view), kDialogKey, dialog);
    g_signal_connect_object(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, GObject* owner) {
                                g_object_set_data(owner, kDialogKey, nullptr);
                            }),
                            view, GConnectFlags(0));
    if (known) {
        gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT, FALSE);
        // A weak reference: the learner may close the dialog first.
        auto* dialog_ref = new GWeakRef;
        g_weak_ref_init(dialog_ref, dialog);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kAnswerDelayMs,
            [](gpointer data) -> gboolean {
                GObjectPtr<GtkDialog> still(
                    static_cast<GtkDialog*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
                if (still)
                    gtk_dialog_set_response_sensitive(still.get(), GTK_RESPONSE_ACCEPT, TRUE);
                return G_SOURCE_REMOVE;
            },
            dialog_ref,
            [](gpointer data) {
                g_weak_ref_clear(static_cast<GWeakRef*>(data));
                delete static_cast<GWeakRef*>(data);
            });
    }
    gtk_widget_show(dialog);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    bool handled = false;
    guarded("external link", [&] {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        GCharPtr parsed(uri ? g_uri_parse_scheme(uri) : nullptr);
        if (!parsed)
            return; // WebKit refuses what it cannot parse
        const auto treatment = config::treat_link_scheme(parsed.get());
        if (treatment == config::LinkTreatment::Shown)
            return;
        // Whatever happens next, the page stays where it is.
        webkit_policy_decision_ignore(decision);
        handled = true;
        // As in a browser, only the learner's own click or key may lead to another program: a
        // page cannot open dialog after dialog by itself.
        if (treatment == config::LinkTreatment::HandedOver &&
            webkit_navigation_action_is_user_gesture(action)) {
            GCharPtr lower(g_ascii_strdown(parsed.get(), -1));
            ask(view, uri, lower.get());
        }
    });
    return handled;
}

} // namespace

void watch_external_links(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

} // namespace velmora::shell::gtk
