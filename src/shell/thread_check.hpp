#pragma once

#include <cstdio>
#include <cstdlib>

namespace velmora::shell {

// Ends the program when `entry`, which belongs to the main thread, is called from another one:
// the toolkit, the window registry and what the services keep about windows are not thread-safe,
// and a call from a worker would work most of the time and corrupt state now and then. Debug and
// test builds only; `on_main_thread` is not even asked in the others.
template <class OnMainThread>
void require_main_thread(const char* entry, const OnMainThread& on_main_thread) {
#if VELMORA_THREAD_CHECKS
    if (!on_main_thread()) {
        std::fprintf(stderr, "velmora: %s called off the main thread\n", entry);
        std::fflush(stderr);
        std::abort();
    }
#else
    (void)entry;
    (void)on_main_thread;
#endif
}

} // namespace velmora::shell
