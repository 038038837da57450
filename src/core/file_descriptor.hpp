#pragma once

#include "core/result.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <unistd.h>

namespace velmora {

// Owns a file descriptor and closes it on every path out.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }

    // Closing can report a delayed write error, so a writer closes explicitly and checks.
    Result<void> close() {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            return make_error(std::strerror(errno));
        return success();
    }

  private:
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd;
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
