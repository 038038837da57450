#include "shell/gtk/shortcuts.hpp"

#include "shell/gtk/find_bar.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace velmora::shell::gtk {

namespace {

enum class Action { Back, Forward, Reload, ReloadPastCache, Print, Find, FindNext, FindPrevious };

struct Binding {
    guint key;
    guint modifiers;
    Action action;
    // WebKit never hands arrow keys back, whether the page used them or not: these are taken
    // before the page sees them.
    bool before_page = false;
};

constexpr guint kNone = 0;
constexpr guint kCtrl = GDK_CONTROL_MASK;
constexpr guint kShift = GDK_SHIFT_MASK;
constexpr guint kAlt = GDK_MOD1_MASK;

constexpr Binding kBindings[] = {
    {GDK_KEY_Left, kAlt, Action::Back, true},
    {GDK_KEY_Back, kNone, Action::Back},
    {GDK_KEY_Right, kAlt, Action::Forward, true},
    {GDK_KEY_Forward, kNone, Action::Forward},
    {GDK_KEY_F5, kNone, Action::Reload},
    {GDK_KEY_r, kCtrl, Action::Reload},
    {GDK_KEY_F5, kShift, Action::ReloadPastCache},
    {GDK_KEY_F5, kCtrl, Action::ReloadPastCache},
    {GDK_KEY_r, kCtrl | kShift, Action::ReloadPastCache},
    {GDK_KEY_p, kCtrl, Action::Print},
    {GDK_KEY_f, kCtrl, Action::Find},
    {GDK_KEY_g, kCtrl, Action::FindNext},
    {GDK_KEY_F3, kNone, Action::FindNext},
    {GDK_KEY_g, kCtrl | kShift, Action::FindPrevious},
    {GDK_KEY_F3, kShift, Action::FindPrevious},
};

constexpr const char* kShortcutsKey = "velmora-shortcuts";

// Lives as long as the view.
struct Shortcuts {
    WebKitWebView* view;
    FindBar* find_bar;
};

void print(GtkWindow* window, WebKitWebView* view) {
    // Adopts the new reference; the operation keeps itself alive while it prints.
    GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(view));
    webkit_print_operation_run_dialog(operation.get(), window);
}

void run(const Shortcuts& shortcuts, Action action) {
    switch (action) {
    case Action::Back:
        webkit_web_view_go_back(shortcuts.view);
        break;
    case Action::Forward:
        webkit_web_view_go_forward(shortcuts.view);
        break;
    case Action::Reload:
        webkit_web_view_reload(shortcuts.view);
        break;
    case Action::ReloadPastCache:
        webkit_web_view_reload_bypass_cache(shortcuts.view);
        break;
    case Action::Print:
        print(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shortcuts.view))), shortcuts.view);
        break;
    case Action::Find:
        shortcuts.find_bar->open();
        break;
    case Action::FindNext:
        shortcuts.find_bar->next();
        break;
    case Action::FindPrevious:
        shortcuts.find_bar->previous();
        break;
    }
}

bool handle(const Shortcuts& shortcuts, const GdkEventKey* event, bool only_before_page) {
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    // With Shift held the key arrives as its upper-case form.
    const guint key = gdk_keyval_to_lower(event->keyval);
    for (const Binding& binding : kBindings) {
        if (binding.key == key && binding.modifiers == modifiers &&
            (binding.before_page || !only_before_page)) {
            run(shortcuts, binding.action);
            return true;
        }
    }
    return false;
}

// The page sees its keys first, as in a browser, and may keep one for itself by preventing its
// default action. WebKit hands a key the page left alone back to the view's handlers, and only
// then does this handler, connected after WebKit's own, run.
gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, Shortcuts* shortcuts) {
    return handle(*shortcuts, event, false);
}

// Keys in the program's own widgets, the find bar's entry, never reach the page; keys for the
// page come here before it sees them.
gboolean on_window_key_press(GtkWidget* window, GdkEventKey* event, WebKitWebView* view) {
    auto* shortcuts = static_cast<Shortcuts*>(g_object_get_data(G_OBJECT(view), kShortcutsKey));
    if (!shortcuts)
        return FALSE;
    return handle(*shortcuts, event, gtk_window_get_focus(GTK_WINDOW(window)) == GTK_WIDGET(view));
}

} // namespace

void add_view_with_shortcuts(GtkWindow* window, WebKitWebView* view) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    FindBar* find_bar = FindBar::create(view);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), find_bar->widget());
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show(overlay);

    auto* shortcuts = new Shortcuts{view, find_bar};
    g_object_set_data_full(G_OBJECT(view), kShortcutsKey, shortcuts,
                           [](gpointer data) { delete static_cast<Shortcuts*>(data); });
    g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_view_key_press), shortcuts);
    // Disconnected when the view goes.
    g_signal_connect_object(window, "key-press-event", G_CALLBACK(on_window_key_press), view,
                            GConnectFlags(0));
}

} // namespace velmora::shell::gtk
