/* A main-loop stall log for any GLib program, loaded with LD_PRELOAD: the same log as the bare
 * window's --stall-log, for a program one cannot change.
 *
 *   cc -O2 -g -shared -fPIC -o stall_preload.so bench/stall_preload.c \
 *      $(pkg-config --cflags --libs glib-2.0) -lpthread
 *   STALL_LOG=/tmp/stalls.log LD_PRELOAD=$PWD/stall_preload.so velmora
 *
 * A 10 ms timer on the default main context notes each time the loop comes back to it; a line
 * "PID WALL_MS LATE_MS" is appended to STALL_LOG whenever it came back more than 50 ms late
 * (WALL_MS in ms since the epoch, as a page's Date.now()), and while the loop is more than
 * 200 ms late a watching thread has the main thread write its stack there once. The variable
 * LD_PRELOAD is taken out of the environment at once, so that the program's children (WebKit's
 * web and network processes) run without it.
 */
#include <execinfo.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static FILE* stall_log = NULL;
static gint64 last_us = 0;
static gint64 tick_us = 0; /* read by the watching thread */
static pthread_t main_thread;
/* Not SIGUSR1: JavaScriptCore suspends its threads with it. */
#define kStackSignal (SIGRTMIN + 5)

static gboolean on_tick(gpointer data) {
    (void)data;
    gint64 now = g_get_monotonic_time();
    gint64 late_us = now - last_us - 10000;
    if (last_us && late_us > 50000) {
        fprintf(stall_log, "%d %lld %lld\n", (int)getpid(), (long long)(g_get_real_time() / 1000),
                (long long)(late_us / 1000));
        fflush(stall_log);
    }
    last_us = now;
    g_atomic_pointer_set(&tick_us, now);
    return G_SOURCE_CONTINUE;
}

static void on_stack_signal(int signal_number) {
    (void)signal_number;
    void* frames[64];
    int count = backtrace(frames, 64);
    const char header[] = "stack of the waiting main thread:\n";
    if (write(fileno(stall_log), header, sizeof header - 1) < 0)
        return;
    backtrace_symbols_fd(frames, count, fileno(stall_log));
}

static gpointer watch(gpointer data) {
    (void)data;
    gint64 dumped_for = 0;
    for (;;) {
        g_usleep(50000);
        gint64 tick = g_atomic_pointer_get(&tick_us);
        if (tick && tick != dumped_for && g_get_monotonic_time() - tick > 200000) {
            dumped_for = tick;
            fflush(stall_log);
            pthread_kill(main_thread, kStackSignal);
        }
    }
    return NULL;
}

__attribute__((constructor)) static void start(void) {
    unsetenv("LD_PRELOAD");
    const char* path = getenv("STALL_LOG");
    if (!path || !(stall_log = fopen(path, "a")))
        return;
    void* frame;
    backtrace(&frame, 1); /* loads the unwinder now, not in the signal handler */
    main_thread = pthread_self();
    signal(kStackSignal, on_stack_signal);
    g_timeout_add(10, on_tick, NULL);
    g_thread_unref(g_thread_new("stall-watch", watch, NULL));
}
