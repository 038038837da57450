#include "program.hpp"
#include "shell/gtk/make_backend.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    const int status = velmora::run_program(velmora::shell::gtk::make_backend,
                                            std::vector<std::string>(argv, argv + argc));

    // Background tasks (the update loop) run for the life of the process: end it here rather
    // than wait for them in static destructors.
    std::fflush(nullptr);
    _exit(status);
}
