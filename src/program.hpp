#pragma once

#include "app/launch.hpp"

#include <string>
#include <vector>

namespace velmora {

// The program's start-up on whichever backend its entry point names: build the configuration,
// register the services in order, run. Returns the exit status.
int run_program(app::BackendFactory backend, std::vector<std::string> arguments);

} // namespace velmora
