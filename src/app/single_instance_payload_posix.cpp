/*
 * Asks getcwd for the working folder, doubling a 256-byte buffer for as long as it is too small.
 */
#include "app/single_instance_payload.hpp"

#include <cerrno>
#include <unistd.h>

namespace velmora::app {

std::optional<std::string> current_working_folder() {
    std::string buffer(256, '\0');
    while (true) {
        if (getcwd(buffer.data(), buffer.size())) {
            buffer.resize(buffer.find('\0'));
            return buffer;
        }
        // A buffer of exactly 1 MiB still doubles, so the last try has 2 MiB.
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace velmora::app
