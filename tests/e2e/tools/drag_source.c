/* A drag source for the end-to-end tests: a small window at the top-left corner of
 * the screen that offers one file (argv[1], a file:// address) as text/uri-list.
 * Prints "ready" once mapped, then "begin" and "end" as the drag starts and ends. */
#include <gtk/gtk.h>
#include <stdio.h>

static const char* uri;

static void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
                             guint info, guint time, gpointer user_data) {
    const char* uris[] = {uri, NULL};
    gtk_selection_data_set_uris(data, (gchar**)uris);
}

static void on_drag_begin(GtkWidget* widget, GdkDragContext* context, gpointer user_data) {
    printf("begin\n");
    fflush(stdout);
}

static void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user_data) {
    printf("end\n");
    fflush(stdout);
}

static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer user_data) {
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2)
        return 2;
    uri = argv[1];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1,
                        GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), NULL);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
