#include "shell/gtk/gtk_acceleration.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace velmora::shell::gtk {

namespace {

bool has_extension(const char* list, const char* name) {
    if (!list)
        return false;
    const std::size_t length = std::strlen(name);
    for (const char* at = std::strstr(list, name); at; at = std::strstr(at + 1, name)) {
        bool starts = at == list || at[-1] == ' ';
        bool ends = at[length] == '\0' || at[length] == ' ';
        if (starts && ends)
            return true;
    }
    return false;
}

// Without a render node WebKit's UI process sets up this very display (Mesa hands back the same
// EGLDisplay, already initialized, so asking costs one context and no driver loading); with one,
// Mesa's surfaceless platform takes the first render node that has a driver, the GPU WebKit
// renders with. Only where EGL has no surfaceless platform does the GDK display stand in.
EGLDisplay web_view_display() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay display =
            eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY)
            return display;
    }
    GdkDisplay* gdk = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    if (gdk && GDK_IS_X11_DISPLAY(gdk) && has_extension(client, "EGL_KHR_platform_x11"))
        return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR,
                                     gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(gdk)), nullptr);
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (gdk && GDK_IS_WAYLAND_DISPLAY(gdk) && has_extension(client, "EGL_KHR_platform_wayland"))
        return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR,
                                     gdk_wayland_display_get_wl_display(gdk), nullptr);
#endif
    return EGL_NO_DISPLAY;
}

// A context with nothing to draw on: no surface where the display allows it, else a 1x1 pbuffer.
// WebKit renders on this thread too, so whatever it had bound is bound again afterwards.
struct ProbeContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;

    const EGLenum previous_api = eglQueryAPI();
    const EGLDisplay previous_display = eglGetCurrentDisplay();
    const EGLContext previous_context = eglGetCurrentContext();
    const EGLSurface previous_draw = eglGetCurrentSurface(EGL_DRAW);
    const EGLSurface previous_read = eglGetCurrentSurface(EGL_READ);

    ~ProbeContext() {
        if (display != EGL_NO_DISPLAY) {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (context != EGL_NO_CONTEXT)
                eglDestroyContext(display, context);
            if (surface != EGL_NO_SURFACE)
                eglDestroySurface(display, surface);
            // The display stays initialized: WebKit has initialized the same one already, and
            // terminating it would pull it from under WebKit.
        }
        if (previous_context != EGL_NO_CONTEXT)
            eglMakeCurrent(previous_display, previous_draw, previous_read, previous_context);
        eglBindAPI(previous_api);
    }

    bool make_current() {
        const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
        const bool surfaceless = has_extension(extensions, "EGL_KHR_surfaceless_context");
        EGLConfig config = EGL_NO_CONFIG_KHR;
        if (!surfaceless || !has_extension(extensions, "EGL_KHR_no_config_context")) {
            const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_ES2_BIT, EGL_NONE};
            EGLint found = 0;
            if (!eglChooseConfig(display, wanted, &config, 1, &found) || found < 1)
                return false;
        }
        if (!surfaceless) {
            const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
            surface = eglCreatePbufferSurface(display, config, size);
            if (surface == EGL_NO_SURFACE)
                return false;
        }
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, version);
        return context != EGL_NO_CONTEXT && eglMakeCurrent(display, surface, surface, context);
    }
};

} // namespace

std::optional<std::string> probe_gl_renderer() {
    ProbeContext probe;
    if (!eglBindAPI(EGL_OPENGL_ES_API))
        return std::nullopt;
    EGLDisplay display = web_view_display();
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return std::nullopt;
    probe.display = display;
    if (!probe.make_current())
        return std::nullopt;
    // Core GL entry points through EGL: the program links no GL library of its own.
    auto get_string =
        reinterpret_cast<const GLubyte*(GL_APIENTRY*)(GLenum)>(eglGetProcAddress("glGetString"));
    const GLubyte* renderer = get_string ? get_string(GL_RENDERER) : nullptr;
    if (!renderer)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(renderer));
}

namespace {

// Whether a folder holds an entry whose name `matches`; a folder that cannot be read holds none.
template <class Match> bool has_entry(const char* folder, const Match& matches) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (matches(it->path().filename().string()))
            return true;
    }
    return false;
}

// A node a GPU driver renders through: a DRM render node, NVIDIA's own device, or WSL's GPU.
bool gpu_device_present() {
    return has_entry("/dev/dri",
                     [](const std::string& name) { return name.starts_with("renderD"); }) ||
           has_entry("/dev", [](const std::string& name) {
               return name == "dxg" || (name.size() > 6 && name.starts_with("nvidia") &&
                                        std::isdigit(static_cast<unsigned char>(name[6])));
           });
}

AccelerationEnvironment read_environment() {
    return {std::getenv(kAccelerationVariable), std::getenv(kWebKitCompositingVariable),
            gpu_device_present()};
}

std::optional<AccelerationDecision>& made_decision() {
    static std::optional<AccelerationDecision> decision;
    return decision;
}

const AccelerationDecision& keep(AccelerationDecision decision) {
    std::fprintf(stderr, "%s\n", describe(decision).c_str());
    return made_decision().emplace(std::move(decision));
}

} // namespace

void decide_acceleration_before_toolkit() {
    if (made_decision())
        return;
    bool needs_probe = false;
    auto decision = decide_acceleration(read_environment(), [&needs_probe] {
        needs_probe = true;
        return std::optional<std::string>();
    });
    // The probe needs the toolkit's display; that decision waits for the first web view.
    if (needs_probe)
        return;
    keep(std::move(decision));
}

const AccelerationDecision& acceleration_decision() {
    if (const auto& made = made_decision())
        return *made;
    gint64 probe_us = -1;
    RendererProbe timed = [&probe_us] {
        gint64 start = g_get_monotonic_time();
        auto renderer = probe_gl_renderer();
        probe_us = g_get_monotonic_time() - start;
        return renderer;
    };
    auto made = decide_acceleration(read_environment(), timed);
    if (probe_us >= 0) {
        char took[48];
        std::snprintf(took, sizeof took, "; probed in %.1f ms",
                      static_cast<double>(probe_us) / 1000.0);
        made.reason += took;
    }
    return keep(std::move(made));
}

namespace {

// WebKit does not paint a video that is itself the page's full-screen element unless it
// composites: it leaves the picture to a compositing layer, which without compositing does not
// exist, and the screen stays black. A view that draws without compositing composites for as
// long as it shows something full screen, and no longer: compositing on a CPU rasterizer costs
// memory and time on every page (bench/README.md).
gboolean on_enter_fullscreen(WebKitWebView* view, gpointer) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    return FALSE; // the window still goes full screen as WebKit does it
}

gboolean on_leave_fullscreen(WebKitWebView* view, gpointer) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return FALSE;
}

} // namespace

void apply_acceleration_policy(WebKitSettings* settings) {
    if (!acceleration_decision().accelerated)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void composite_while_fullscreen(WebKitWebView* view) {
    // Under WebKit's own process-wide switch nothing composites, whatever the policy says.
    const char* webkit = std::getenv(kWebKitCompositingVariable);
    if (acceleration_decision().accelerated || (webkit && std::string_view(webkit) != "0"))
        return;
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), nullptr);
    g_signal_connect(view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), nullptr);
}

} // namespace velmora::shell::gtk
