/*
 * Runs a text search in a web page from a small GTK bar. Typing, keys and buttons end in search(),
 * next(), previous() or close(), which send requests to WebKit's find controller; the answers come
 * back later as signals from the controller and reach the label and the entry's error look through
 * show_count(). No search state is kept apart from the widgets: the entry holds the text, and the
 * bar's visibility says whether a search is open. The object lives exactly until its bar is
 * destroyed.
 */
#include "shell/gtk/find_bar.hpp"

#include "shell/gtk/glib_ptr.hpp"

#include <string>

namespace velmora::shell::gtk {

namespace {

// Shared by the search and the count, so the number shown follows the same matching rules as the
// highlights. With wrap-around, next from the last match goes to the first.
constexpr guint32 kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
constexpr const char* kStyleClass = "velmora-find-bar";
// The bar hangs from the top edge like a sheet, as GNOME's find bars do.
constexpr const char* kStyle = ".velmora-find-bar { background-color: @theme_bg_color;"
                               " border: 1px solid @borders; border-top-width: 0;"
                               " border-radius: 0 0 6px 6px; padding: 6px; }";

GtkWidget* icon_button(const char* icon, const char* tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip);
    // A click leaves the keyboard focus in the entry, so Enter and Escape keep working after it.
    gtk_widget_set_focus_on_click(button, FALSE);
    return button;
}

// The style sheet is parsed on the first call only, but a provider added to a style context
// reaches that one widget, so each new bar has to be passed through here.
void style_once(GtkWidget* widget) {
    static GtkCssProvider* provider = [] {
        GtkCssProvider* made = gtk_css_provider_new(); // kept for the life of the process
        gtk_css_provider_load_from_data(made, kStyle, -1, nullptr);
        return made;
    }();
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), kStyleClass);
}

} // namespace

// The caller must not delete the result: on_destroy() frees it, and the pointer is dangling from
// then on.
FindBar* FindBar::create(WebKitWebView* view) {
    return new FindBar(view);
}

FindBar::FindBar(WebKitWebView* view)
    : m_view(view), m_find(webkit_web_view_get_find_controller(view)) {
    // GObject now holds the address of m_find and writes null there when the controller dies, so
    // the other methods test m_find before using it.
    g_object_add_weak_pointer(G_OBJECT(m_find), reinterpret_cast<gpointer*>(&m_find));

    m_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    style_once(m_bar);
    // Centred: pages of a frameless window draw their title bar along the top, with the
    // window's buttons at one end, which the bar should not hide.
    gtk_widget_set_halign(m_bar, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(m_bar, GTK_ALIGN_START);
    atk_object_set_name(gtk_widget_get_accessible(m_bar), "Find in page");

    m_entry = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(m_entry), "Find in page");
    gtk_entry_set_width_chars(GTK_ENTRY(m_entry), 24);
    m_count = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(m_count), "dim-label");
    // Room for ten characters, the length of "No matches" and "99 matches", keeps the buttons from
    // shifting as the count changes.
    gtk_label_set_width_chars(GTK_LABEL(m_count), 10);
    GtkWidget* previous = icon_button("go-up-symbolic", "Previous match");
    GtkWidget* next = icon_button("go-down-symbolic", "Next match");
    GtkWidget* close = icon_button("window-close-symbolic", "Close");
    gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
    for (GtkWidget* child : {m_entry, m_count, previous, next, close})
        gtk_box_pack_start(GTK_BOX(m_bar), child, FALSE, FALSE, 0);
    // The order matters: the children are made visible first, then the bar is shut out of later
    // show_all calls on its parents, which would otherwise open it, and last it is hidden alone.
    // open() then needs to show only the bar.
    gtk_widget_show_all(m_bar);
    gtk_widget_set_no_show_all(m_bar, TRUE);
    gtk_widget_hide(m_bar);

    g_signal_connect(m_entry, "search-changed", G_CALLBACK(on_search_changed), this);
    g_signal_connect(m_entry, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(m_entry, "stop-search", G_CALLBACK(on_stop_search), this);
    g_signal_connect(m_entry, "key-press-event", G_CALLBACK(on_entry_key), this);
    g_signal_connect_swapped(previous, "clicked",
                             G_CALLBACK(+[](FindBar* self) { self->previous(); }), this);
    g_signal_connect_swapped(next, "clicked", G_CALLBACK(+[](FindBar* self) { self->next(); }),
                             this);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(+[](FindBar* self) { self->close(); }),
                             this);
    g_signal_connect(m_find, "counted-matches", G_CALLBACK(on_counted_matches), this);
    g_signal_connect(m_find, "failed-to-find-text", G_CALLBACK(on_failed_to_find), this);
    g_signal_connect(m_bar, "destroy", G_CALLBACK(on_destroy), this);
}

// The controller belongs to the view and can outlive the bar, so its handlers and the weak
// pointer, which both refer to this object, must go first.
FindBar::~FindBar() {
    if (m_find) {
        g_signal_handlers_disconnect_by_data(m_find, this);
        g_object_remove_weak_pointer(G_OBJECT(m_find), reinterpret_cast<gpointer*>(&m_find));
    }
}

bool FindBar::is_open() const {
    return gtk_widget_get_visible(m_bar);
}

void FindBar::open() {
    gtk_widget_show(m_bar);
    // Focusing an entry selects its text, so typing replaces the last search.
    gtk_widget_grab_focus(m_entry);
    // close() ended the previous search but left its text in the entry, so reopening has to search
    // again to bring back highlights and count.
    search();
}

// The early return keeps a call on a closed bar from moving the focus to the page.
void FindBar::close() {
    if (!is_open())
        return;
    if (m_find)
        webkit_find_controller_search_finish(m_find);
    gtk_widget_hide(m_bar);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void FindBar::next() {
    if (!is_open()) {
        open();
        // open() has already searched for the text left in the entry; stepping on from here would
        // skip a match.
        return;
    }
    if (m_find && *gtk_entry_get_text(GTK_ENTRY(m_entry)))
        webkit_find_controller_search_next(m_find);
}

void FindBar::previous() {
    if (!is_open()) {
        open();
        return;
    }
    if (m_find && *gtk_entry_get_text(GTK_ENTRY(m_entry)))
        webkit_find_controller_search_previous(m_find);
}

// The search marks and selects matches but gives no total for the page, hence the separate count
// request. Empty text ends the search and clears the label and error look directly.
void FindBar::search() {
    if (!m_find)
        return;
    const char* text = gtk_entry_get_text(GTK_ENTRY(m_entry));
    GtkStyleContext* entry_style = gtk_widget_get_style_context(m_entry);
    if (!*text) {
        webkit_find_controller_search_finish(m_find);
        gtk_label_set_text(GTK_LABEL(m_count), "");
        gtk_style_context_remove_class(entry_style, "error");
        return;
    }
    webkit_find_controller_search(m_find, text, kFindOptions, G_MAXUINT);
    webkit_find_controller_count_matches(m_find, text, kFindOptions, G_MAXUINT);
}

// For example, 0 gives "No matches" and the error look, 1 gives "1 match" and 12 gives "12
// matches"; a count above zero takes the error look away again.
void FindBar::show_count(guint matches) {
    std::string text = matches == 0   ? "No matches"
                       : matches == 1 ? "1 match"
                                      : std::to_string(matches) + " matches";
    gtk_label_set_text(GTK_LABEL(m_count), text.c_str());
    GtkStyleContext* entry_style = gtk_widget_get_style_context(m_entry);
    if (matches == 0)
        gtk_style_context_add_class(entry_style, "error");
    else
        gtk_style_context_remove_class(entry_style, "error");
}

void FindBar::on_search_changed(GtkSearchEntry*, FindBar* self) {
    self->search();
}

void FindBar::on_activate(GtkEntry*, FindBar* self) {
    self->next();
}

void FindBar::on_stop_search(GtkSearchEntry*, FindBar* self) {
    self->close();
}

gboolean FindBar::on_entry_key(GtkWidget*, GdkEventKey* event, FindBar* self) {
    // The mask drops lock keys, so Shift+Enter still counts as Shift alone with Num Lock on, while
    // Ctrl+Shift+Enter does not match.
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) &&
        modifiers == GDK_SHIFT_MASK) {
        self->previous();
        // TRUE ends the handling here, so the entry does not act on the same key press too.
        return TRUE;
    }
    return FALSE;
}

// Counting is asynchronous, so an answer can arrive after the bar was closed; it is dropped.
void FindBar::on_counted_matches(WebKitFindController*, guint matches, FindBar* self) {
    if (self->is_open())
        self->show_count(matches);
}

// A failure can also arrive once the entry has been emptied, where "No matches" would be wrong
// beside an empty field.
void FindBar::on_failed_to_find(WebKitFindController*, FindBar* self) {
    if (self->is_open() && *gtk_entry_get_text(GTK_ENTRY(self->m_entry)))
        self->show_count(0);
}

void FindBar::on_destroy(GtkWidget*, FindBar* self) {
    delete self;
}

} // namespace velmora::shell::gtk
