#include "shell/gtk/web_process_sandbox.hpp"

#include "shell/gtk/glib_ptr.hpp"

#include <gdk/gdkx.h>

#include <string>
#include <string_view>
#include <sys/un.h>

namespace velmora::shell::gtk {

namespace {

// WebKit runs these by their installed paths, not through PATH.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";
// WebKit makes the sockets of its D-Bus proxies as <runtime folder>/webkitgtk/<name>-XXXXXX, and
// a socket's path holds at most 107 bytes; when it cannot, the web process never starts.
constexpr std::size_t kSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::string_view kProxySocket = "/webkitgtk/a11y-proxy-XXXXXX";

// The socket file of a local X display (":0", ":1.0"); empty for a display elsewhere.
std::string x11_socket(const char* display) {
    if (!display || display[0] != ':')
        return {};
    std::string number(display + 1);
    if (auto end = number.find_first_not_of("0123456789"); end != std::string::npos)
        number.erase(end);
    return number.empty() ? std::string() : "/tmp/.X11-unix/X" + number;
}

// The socket file named by the first unix:path= address of a D-Bus address list; empty when it
// names none.
std::string session_bus_socket(const char* address) {
    if (!address)
        return {};
    std::string_view text(address);
    std::string_view entry = text.substr(0, text.find(';'));
    if (!entry.starts_with("unix:"))
        return {};
    entry.remove_prefix(5);
    while (!entry.empty()) {
        std::string_view pair = entry.substr(0, entry.find(','));
        if (pair.starts_with("path=")) {
            GCharPtr unescaped(g_uri_unescape_string(std::string(pair.substr(5)).c_str(), nullptr));
            return unescaped ? unescaped.get() : "";
        }
        if (pair.size() == entry.size())
            break;
        entry.remove_prefix(pair.size() + 1);
    }
    return {};
}

// Tries what the sandbox needs, ending with bubblewrap making every kind of namespace around a
// program that does nothing: what fails here would fail for every web process, and WebKit ends
// the whole program when a web process cannot start. Empty when all is well, else the reason.
std::string try_bubblewrap() {
    for (const char* program : {kBubblewrap, kDBusProxy}) {
        if (!g_file_test(program, G_FILE_TEST_IS_EXECUTABLE))
            return std::string(program) + " is not installed";
    }
    // A sandboxed web process reaches an X server through its socket file only: the abstract
    // socket belongs to the program's network namespace, which the sandbox leaves.
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
        std::string socket = x11_socket(gdk_display_get_name(display));
        if (!socket.empty() && !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))
            return "the X display's socket " + socket + " is not there";
    }
    // WebKit puts a filtering proxy in front of the session bus and binds the bus's socket file
    // into the proxy's sandbox: a bus address naming a file that is not there fails it.
    if (std::string socket = session_bus_socket(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
        !socket.empty() && !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))
        return "the session bus's socket " + socket + " is not there";
    const std::string runtime = g_get_user_runtime_dir();
    if (runtime.size() + kProxySocket.size() > kSocketPathBytes)
        return "the runtime folder's path " + runtime + " is too long for the sandbox's sockets";
    const char* argv[] = {
        kBubblewrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--",
        "/bin/true", nullptr};
    GErrorPtr error;
    char* standard_error = nullptr;
    int status = 0;
    bool spawned =
        g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                     nullptr, nullptr, nullptr, &standard_error, &status, GErrorOut(error));
    GCharPtr err_output(standard_error); // adopts the output GLib allocated
    if (!spawned)
        return std::string("bubblewrap did not start: ") + (error ? error->message : "");
    if (!g_spawn_check_wait_status(status, nullptr)) {
        std::string reason = err_output && *err_output.get() ? err_output.get() : "it failed";
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
            reason.pop_back();
        // bubblewrap explains itself in one line; only that line is kept.
        if (auto newline = reason.find('\n'); newline != std::string::npos)
            reason.erase(newline);
        return "bubblewrap cannot make a sandbox here: " + reason;
    }
    return {};
}

} // namespace

void sandbox_web_processes(WebKitWebContext* context) {
    std::string failure = try_bubblewrap();
    if (!failure.empty()) {
        g_printerr("velmora: web pages run without a sandbox (%s)\n", failure.c_str());
        return;
    }
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    // WebKit takes along a Wayland socket named relative to the runtime folder; one named by a
    // full path elsewhere must be made visible in the sandbox, or the web process cannot draw.
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if (wayland && wayland[0] == '/') {
        GCharPtr folder(g_path_get_dirname(wayland));
        webkit_web_context_add_path_to_sandbox(context, folder.get(), TRUE);
    }
}

} // namespace velmora::shell::gtk
