#pragma once

#include "core/handle.hpp"
#include "core/result.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <unistd.h>

namespace velmora {

inline void close_descriptor(int fd) {
    ::close(fd);
}

// Owns a file descriptor and closes it on every path out.
class UniqueFd : public Handle<int, close_descriptor, -1> {
  public:
    using Handle::Handle;

    // Closing can report a delayed write error, so a writer closes explicitly and checks.
    Result<void> close() {
        if (::close(release()) != 0)
            return make_error(std::strerror(errno));
        return success();
    }
};

// Writes every byte, resuming after interruptions and short writes.
inline Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
    const unsigned char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return make_error(std::strerror(errno));
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return success();
}

inline Result<void> write_all(int fd, std::string_view text) {
    return write_all(fd, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

} // namespace velmora
