/* The floor for the start-up and bridge benchmarks: the least a GTK 3 + WebKitGTK program does
 * to show a page. One frameless window with one web view, the demo certificate trusted for one
 * host the way velmora trusts it, and a raw script-message channel that answers at once.
 *
 *   bare_window URL [--cert PEM --cert-host HOST] [--width W --height H] [--relay]
 *               [--profile DIR] [--no-acceleration] [--experiences shared|own|popup]
 *               [--tracking-prevention] [--sandbox] [--watch-resources] [--stall-log FILE]
 *               [--show-when-committed] [--overlay]
 *
 * The page reaches the channel as window.webkit.messageHandlers.benchRaw.postMessage(value);
 * the promise rejects with "Invalid experience", as velmora's dispatcher answers a refused
 * launch, so both sides of the comparison settle the same way.
 *
 * --relay adds, for telling apart where a bridge spends its time, the shape of velmora's
 * bridge without its dispatcher: window.__benchRelay.invoke(cmd, args) posts a window
 * message that a script in an isolated world relays to a handler registered in that world;
 * the handler answers at once with {ok: false, error} and the reply travels back to the page
 * as another window message. window.__benchRelaySync.invoke does the same through synchronous
 * DOM events carrying JSON text, with no window message in either direction.
 *
 * --profile DIR keeps website data under DIR with cookies in SQLite, as a program with a
 * persistent profile does; without it the context has WebKit's default data manager.
 * --no-acceleration sets the view's hardware acceleration policy to NEVER, the in-program
 * counterpart of WEBKIT_DISABLE_COMPOSITING_MODE=1.
 *
 * --experiences opens second windows the way velmora opens its experience windows, with
 * nothing of velmora in between. With shared or own the page asks through
 * window.webkit.messageHandlers.benchOpen.postMessage(url), as velmora's page asks through its
 * bridge, and the program makes a decorated 1280 x 900 window whose view loads the URL:
 * shared creates the view with related-view set to the main view, so that it runs in the main
 * view's web process; own gives it the same context and settings but no related view, so that
 * it starts a web process of its own. With popup the page calls window.open and the main view's
 * "create" signal answers with a related view, which WebKit then loads itself. Closing such a
 * window through the window manager destroys it; only the main window ends the program.
 * --show-when-committed shows a shared or own experience window only once its page has been
 * committed, instead of at once. --overlay puts every view in a GtkOverlay with a hidden
 * label over it, as a program does that lays a find bar over its page.
 *
 * Three switches add one engine setting each that velmora uses, for telling apart which of
 * them changes a measurement: --tracking-prevention turns on the data manager's tracking
 * prevention, --sandbox runs the web processes in WebKit's bubblewrap sandbox, and
 * --watch-resources connects a handler to every view's "resource-load-started" signal, as a
 * program does that follows each resource of its pages.
 *
 * --stall-log FILE appends a line to FILE whenever the program's main loop came back to a
 * 10 ms timer more than 50 ms late: the wall-clock time in ms since the epoch (as the page's
 * Date.now()) at which it came back, and how late it was. While the loop is more than 200 ms
 * late, a watching thread also has the main thread write its stack there once, to see which
 * call the main thread is waiting in (names only where the libraries export them).
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "stall_log.h"

static const char kRelayWorld[] = "bench";

static const char kRelayIsolatedScript[] =
    "(function () {"
    "  var handler = window.webkit.messageHandlers.benchRelay;"
    "  window.addEventListener('message', function (e) {"
    "    var data = e.data;"
    "    if (!data || typeof data !== 'object' || !data.__benchIpc) return;"
    "    var call = data.__benchIpc, source = e.source;"
    "    if (!source) return;"
    "    handler.postMessage({ cmd: String(call.cmd), args: call.args, origin: e.origin })"
    "      .then(function (reply) {"
    "        source.postMessage({ __benchReply: { id: call.id, ok: reply.ok, value: reply.value,"
    "                                             error: reply.error } }, '*');"
    "      }, function (error) {"
    "        source.postMessage({ __benchReply: { id: call.id, ok: false, error: String(error) } },"
    "                           '*');"
    "      });"
    "  });"
    "  window.addEventListener('__benchCall', function (e) {"
    "    if (typeof e.detail !== 'string') return;"
    "    var call = JSON.parse(e.detail);"
    "    function answer(value) {"
    "      window.dispatchEvent(new CustomEvent('__benchAnswer', { detail: JSON.stringify(value) "
    "}));"
    "    }"
    "    handler.postMessage({ cmd: String(call.cmd), args: call.args, origin: self.origin })"
    "      .then(function (reply) {"
    "        answer({ id: call.id, ok: reply.ok, value: reply.value, error: reply.error });"
    "      }, function (error) {"
    "        answer({ id: call.id, ok: false, error: String(error) });"
    "      });"
    "  });"
    "})();";

static const char kRelayPageScript[] =
    "(function () {"
    "  var pending = new Map(), next = 1;"
    "  window.addEventListener('message', function (e) {"
    "    var data = e.data;"
    "    if (e.source !== window || !data || typeof data !== 'object' || !data.__benchReply) "
    "return;"
    "    var reply = data.__benchReply, call = pending.get(reply.id);"
    "    if (!call) return;"
    "    pending.delete(reply.id);"
    "    e.stopImmediatePropagation();"
    "    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);"
    "  }, true);"
    "  window.__benchRelay = { invoke: function (cmd, args) {"
    "    return new Promise(function (resolve, reject) {"
    "      var id = next++;"
    "      pending.set(id, { resolve: resolve, reject: reject });"
    "      window.postMessage({ __benchIpc: { id: id, cmd: String(cmd),"
    "                           args: JSON.stringify(args === undefined ? {} : args) } }, '*');"
    "    });"
    "  } };"
    "  var waiting = new Map(), nextSync = 1;"
    "  window.addEventListener('__benchAnswer', function (e) {"
    "    if (typeof e.detail !== 'string') return;"
    "    var reply = JSON.parse(e.detail), call = waiting.get(reply.id);"
    "    if (!call) return;"
    "    waiting.delete(reply.id);"
    "    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);"
    "  });"
    "  window.__benchRelaySync = { invoke: function (cmd, args) {"
    "    return new Promise(function (resolve, reject) {"
    "      var id = nextSync++;"
    "      waiting.set(id, { resolve: resolve, reject: reject });"
    "      window.dispatchEvent(new CustomEvent('__benchCall', { detail: JSON.stringify({ id: id,"
    "        cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }) }));"
    "    });"
    "  } };"
    "})();";

static void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 NULL, NULL)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

static gboolean on_relay_message(WebKitUserContentManager* content, JSCValue* message,
                                 WebKitScriptMessageReply* reply, gpointer data) {
    (void)content;
    (void)data;
    JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(message),
                                               "{\"ok\":false,\"error\":\"Invalid experience\"}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static gboolean on_raw_message(WebKitUserContentManager* content, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
    (void)content;
    (void)message;
    (void)data;
    webkit_script_message_reply_return_error_message(reply, "Invalid experience");
    return TRUE;
}

typedef enum {
    EXPERIENCES_NONE,
    EXPERIENCES_SHARED,
    EXPERIENCES_OWN,
    EXPERIENCES_POPUP
} Experiences;

static const int kExperienceWidth = 1280;
static const int kExperienceHeight = 900;

static gboolean on_tls_error(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                             GTlsCertificateFlags errors, gpointer data);

static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                     WebKitURIRequest* request, gpointer data) {
    (void)view;
    (void)resource;
    (void)request;
    (void)data;
}

static gboolean watch_resources = FALSE;

static gboolean overlay = FALSE;

static void add_view(GtkWidget* window, GtkWidget* view) {
    if (!overlay) {
        gtk_container_add(GTK_CONTAINER(window), view);
        return;
    }
    GtkWidget* layer = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(layer), view);
    GtkWidget* bar = gtk_label_new("find");
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(layer), bar);
    gtk_container_add(GTK_CONTAINER(window), layer);
}

static GtkWidget* experience_window(WebKitWebView* view) {
    if (watch_resources)
        g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare webkit experience");
    gtk_window_set_default_size(GTK_WINDOW(window), kExperienceWidth, kExperienceHeight);
    add_view(window, GTK_WIDGET(view));
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), NULL);
    return window;
}

typedef struct {
    WebKitWebView* main_view;
    gboolean shared;
} Opener;

static gboolean show_when_committed = FALSE;

static void on_experience_load_changed(WebKitWebView* view, WebKitLoadEvent event,
                                       gpointer window) {
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    g_signal_handlers_disconnect_by_func(view, on_experience_load_changed, window);
    gtk_widget_show_all(GTK_WIDGET(window));
}

static void on_open_message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                            gpointer data) {
    (void)content;
    const Opener* opener = data;
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(message))
        return;
    char* url = jsc_value_to_string(message);
    WebKitWebView* view;
    if (opener->shared) {
        view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener->main_view));
    } else {
        view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(opener->main_view),
            "settings", webkit_web_view_get_settings(opener->main_view), NULL));
    }
    GtkWidget* window = experience_window(view);
    webkit_web_view_load_uri(view, url);
    if (show_when_committed)
        g_signal_connect(view, "load-changed", G_CALLBACK(on_experience_load_changed), window);
    else
        gtk_widget_show_all(window);
    g_free(url);
}

static void on_popup_ready(WebKitWebView* view, gpointer window) {
    (void)view;
    gtk_widget_show_all(GTK_WIDGET(window));
}

static GtkWidget* on_create(WebKitWebView* main_view, WebKitNavigationAction* action,
                            gpointer data) {
    (void)action;
    (void)data;
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(main_view));
    GtkWidget* window = experience_window(view);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_popup_ready), window);
    return GTK_WIDGET(view);
}

static FILE* stall_log = NULL;

static gboolean on_tls_error(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                             GTlsCertificateFlags errors, gpointer data) {
    (void)view;
    (void)certificate;
    (void)data;
    fprintf(stderr, "bare_window: TLS error 0x%x for %s\n", (unsigned)errors, uri);
    return FALSE;
}

static void usage(void) {
    fprintf(stderr,
            "usage: bare_window URL [--cert PEM --cert-host HOST] [--width W --height H] [--relay] "
            "[--profile DIR] [--no-acceleration] [--experiences shared|own|popup] "
            "[--tracking-prevention] [--sandbox] [--watch-resources] [--stall-log FILE] "
            "[--show-when-committed] [--overlay]\n");
    exit(2);
}

int main(int argc, char** argv) {
    const char* url = NULL;
    const char* cert_file = NULL;
    const char* cert_host = NULL;
    int width = 1360;
    int height = 860;
    gboolean relay = FALSE;
    const char* profile = NULL;
    gboolean accelerated = TRUE;
    Experiences experiences = EXPERIENCES_NONE;
    gboolean tracking_prevention = FALSE;
    gboolean sandbox = FALSE;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--cert") == 0 && i + 1 < argc)
            cert_file = argv[++i];
        else if (strcmp(argv[i], "--cert-host") == 0 && i + 1 < argc)
            cert_host = argv[++i];
        else if (strcmp(argv[i], "--width") == 0 && i + 1 < argc)
            width = atoi(argv[++i]);
        else if (strcmp(argv[i], "--height") == 0 && i + 1 < argc)
            height = atoi(argv[++i]);
        else if (strcmp(argv[i], "--profile") == 0 && i + 1 < argc)
            profile = argv[++i];
        else if (strcmp(argv[i], "--no-acceleration") == 0)
            accelerated = FALSE;
        else if (strcmp(argv[i], "--relay") == 0)
            relay = TRUE;
        else if (strcmp(argv[i], "--tracking-prevention") == 0)
            tracking_prevention = TRUE;
        else if (strcmp(argv[i], "--sandbox") == 0)
            sandbox = TRUE;
        else if (strcmp(argv[i], "--watch-resources") == 0)
            watch_resources = TRUE;
        else if (strcmp(argv[i], "--show-when-committed") == 0)
            show_when_committed = TRUE;
        else if (strcmp(argv[i], "--overlay") == 0)
            overlay = TRUE;
        else if (strcmp(argv[i], "--stall-log") == 0 && i + 1 < argc) {
            stall_log = fopen(argv[++i], "a");
            if (!stall_log) {
                perror("bare_window: --stall-log");
                return 1;
            }
        } else if (strcmp(argv[i], "--experiences") == 0 && i + 1 < argc) {
            const char* mode = argv[++i];
            if (strcmp(mode, "shared") == 0)
                experiences = EXPERIENCES_SHARED;
            else if (strcmp(mode, "own") == 0)
                experiences = EXPERIENCES_OWN;
            else if (strcmp(mode, "popup") == 0)
                experiences = EXPERIENCES_POPUP;
            else
                usage();
        } else if (argv[i][0] != '-' && !url)
            url = argv[i];
        else
            usage();
    }
    if (!url || (cert_file && !cert_host) || width <= 0 || height <= 0)
        usage();

    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "bare_window: cannot open the display\n");
        return 1;
    }

    WebKitWebContext* context;
    if (profile) {
        char* data = g_build_filename(profile, "data", NULL);
        char* cache = g_build_filename(profile, "cache", NULL);
        char* cookies = g_build_filename(data, "cookies.sqlite", NULL);
        g_mkdir_with_parents(data, 0700);
        g_mkdir_with_parents(cache, 0700);
        WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data,
                         "base-cache-directory", cache, NULL));
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                     cookies,
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        g_free(cookies);
        g_free(cache);
        g_free(data);
    } else {
        context = webkit_web_context_new();
    }
    if (tracking_prevention)
        webkit_website_data_manager_set_itp_enabled(
            webkit_web_context_get_website_data_manager(context), TRUE);
    if (sandbox)
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (cert_file) {
        GError* error = NULL;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(cert_file, &error);
        if (!certificate) {
            fprintf(stderr, "bare_window: %s\n", error->message);
            return 1;
        }
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, cert_host);
        g_object_unref(certificate);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchRaw",
                                                                           NULL);
    g_signal_connect(content, "script-message-with-reply-received::benchRaw",
                     G_CALLBACK(on_raw_message), NULL);
    if (relay) {
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, "benchRelay", kRelayWorld);
        g_signal_connect(content, "script-message-with-reply-received::benchRelay",
                         G_CALLBACK(on_relay_message), NULL);
        add_script(content, kRelayIsolatedScript, kRelayWorld);
        add_script(content, kRelayPageScript, NULL);
    }

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, NULL));
    if (!accelerated)
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), NULL);
    if (watch_resources)
        g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), NULL);

    Opener opener = {WEBKIT_WEB_VIEW(view), experiences == EXPERIENCES_SHARED};
    if (experiences == EXPERIENCES_SHARED || experiences == EXPERIENCES_OWN) {
        webkit_user_content_manager_register_script_message_handler(content, "benchOpen");
        g_signal_connect(content, "script-message-received::benchOpen", G_CALLBACK(on_open_message),
                         &opener);
    } else if (experiences == EXPERIENCES_POPUP) {
        // The benchmark's page opens its windows without a user gesture.
        webkit_settings_set_javascript_can_open_windows_automatically(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
        g_signal_connect(view, "create", G_CALLBACK(on_create), NULL);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare webkit");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    add_view(window, view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    if (stall_log)
        stall_log_start(stall_log, FALSE);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();

    g_object_unref(content);
    g_object_unref(context);
    return 0;
}
