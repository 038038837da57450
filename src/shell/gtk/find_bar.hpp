#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace velmora::shell::gtk {

// A small bar over the top right corner of the page that finds text in it: an entry, the number
// of matches, previous and next, and close. Enter and Shift+Enter go to the next and previous
// match, Escape closes the bar and gives the focus back to the page. Owned by its widget: it
// ends when the widget is destroyed.
class FindBar {
  public:
    // Builds the bar for `view`; the caller adds widget() as an overlay over the view.
    static FindBar* create(WebKitWebView* view);

    GtkWidget* widget() const { return m_bar; }
    bool is_open() const;

    void open();
    void close();
    void next();
    void previous();

  private:
    explicit FindBar(WebKitWebView* view);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    void search();
    void show_count(guint matches);

    static void on_search_changed(GtkSearchEntry*, FindBar* self);
    static void on_activate(GtkEntry*, FindBar* self);
    static void on_stop_search(GtkSearchEntry*, FindBar* self);
    static gboolean on_entry_key(GtkWidget*, GdkEventKey* event, FindBar* self);
    static void on_counted_matches(WebKitFindController*, guint matches, FindBar* self);
    static void on_failed_to_find(WebKitFindController*, FindBar* self);
    static void on_destroy(GtkWidget*, FindBar* self);

    WebKitWebView* m_view;
    // Cleared by GObject should the view's controller go first.
    WebKitFindController* m_find;
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_entry = nullptr;
    GtkWidget* m_count = nullptr;
};

} // namespace velmora::shell::gtk
