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
#include "stall_log.h"

#include <stdlib.h>

__attribute__((constructor)) static void start(void) {
    unsetenv("LD_PRELOAD");
    const char* path = getenv("STALL_LOG");
    FILE* log = path ? fopen(path, "a") : NULL;
    if (log)
        stall_log_start(log, TRUE);
}
