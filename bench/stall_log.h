/* The main-loop stall log of the bare window's --stall-log and of stall_preload.so, once.
 *
 * stall_log_start(log, with_pid) adds a 10 ms timer on the default main context, which notes
 * each time the loop comes back to it; a line "[PID] WALL_MS LATE_MS" is appended to `log`
 * whenever it came back more than 50 ms late (WALL_MS in ms since the epoch, as a page's
 * Date.now()). While the loop is more than 200 ms late, a watching thread has the main thread
 * write its stack there once, to see which call it is waiting in (names only where the libraries
 * export them). Call it on the main thread.
 */
#pragma once

#include <execinfo.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static FILE* stall_log_file = NULL;
static gboolean stall_log_with_pid = FALSE;
static gint64 stall_last_us = 0;
static gint64 stall_tick_us = 0; /* read by the watching thread */
static pthread_t stall_main_thread;
/* Not SIGUSR1: JavaScriptCore suspends its threads with it. */
#define kStallStackSignal (SIGRTMIN + 5)

static gboolean stall_on_tick(gpointer data) {
    (void)data;
    gint64 now = g_get_monotonic_time();
    gint64 late_us = now - stall_last_us - 10000;
    if (stall_last_us && late_us > 50000) {
        if (stall_log_with_pid)
            fprintf(stall_log_file, "%d ", (int)getpid());
        fprintf(stall_log_file, "%lld %lld\n", (long long)(g_get_real_time() / 1000),
                (long long)(late_us / 1000));
        fflush(stall_log_file);
    }
    stall_last_us = now;
    g_atomic_pointer_set(&stall_tick_us, now);
    return G_SOURCE_CONTINUE;
}

static void stall_on_stack_signal(int signal_number) {
    (void)signal_number;
    void* frames[64];
    int count = backtrace(frames, 64);
    const char header[] = "stack of the waiting main thread:\n";
    if (write(fileno(stall_log_file), header, sizeof header - 1) < 0)
        return;
    backtrace_symbols_fd(frames, count, fileno(stall_log_file));
}

static gpointer stall_watch(gpointer data) {
    (void)data;
    gint64 dumped_for = 0;
    for (;;) {
        g_usleep(50000);
        gint64 tick = g_atomic_pointer_get(&stall_tick_us);
        if (tick && tick != dumped_for && g_get_monotonic_time() - tick > 200000) {
            dumped_for = tick;
            fflush(stall_log_file);
            pthread_kill(stall_main_thread, kStallStackSignal);
        }
    }
    return NULL;
}

static void stall_log_start(FILE* log, gboolean with_pid) {
    stall_log_file = log;
    stall_log_with_pid = with_pid;
    void* frame;
    backtrace(&frame, 1); /* loads the unwinder now, not in the signal handler */
    stall_main_thread = pthread_self();
    signal(kStallStackSignal, stall_on_stack_signal);
    g_timeout_add(10, stall_on_tick, NULL);
    g_thread_unref(g_thread_new("stall-watch", stall_watch, NULL));
}
