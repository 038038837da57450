#include "placement/placement_file.hpp"

#include "core/file_descriptor.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora::placement {

namespace {

std::string os_message(int error) {
    return std::strerror(error);
}

// Follows a symbolic link at `path` to the file it names, through chains of links, so that a save
// replaces the target and leaves the link in place. A dangling link gives its target's path.
Result<std::filesystem::path> resolve_links(std::filesystem::path path) {
    // The kernel's own limit on links followed while resolving one name.
    constexpr int kMaxLinks = 40;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec))
            return path;
        auto next = std::filesystem::read_symlink(path, ec);
        if (ec)
            return make_error(ec.message());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return make_error(os_message(ELOOP));
}

} // namespace

Result<PlacementCache> read_placement_file(const std::filesystem::path& folder) {
    const auto path = folder / kPlacementFileName;
    // Without O_NONBLOCK, a named pipe planted at the path would block start-up until something
    // writes to it; the type is then checked on the opened file itself, not on the name.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return make_error(os_message(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return make_error(os_message(errno));
    if (!S_ISREG(info.st_mode))
        return make_error(path.string() + " is not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxPlacementFileSize)
        return make_error("placement file too large");
    std::string text;
    std::array<char, 8192> buffer;
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return make_error("cannot read " + path.string() + ": " + os_message(errno));
        if (n == 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > kMaxPlacementFileSize)
            return make_error("placement file too large");
    }
    return parse_placement_file(text);
}

Result<void> write_placement_file(const std::filesystem::path& folder,
                                  const PlacementCache& cache) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return make_error(ec.message());

    const std::string bytes = serialize_placement_file(cache);
    VELMORA_TRY(auto target, resolve_links(folder / kPlacementFileName));
    const auto target_folder = target.parent_path();
    std::string temp_name = (target_folder / (target.filename().string() + ".XXXXXX")).string();
    std::vector<char> temp_path(temp_name.begin(), temp_name.end());
    temp_path.push_back('\0');

    UniqueFd fd(::mkstemp(temp_path.data()));
    if (fd.get() < 0)
        return make_error(os_message(errno));
    auto discard = [&](Error error) -> Result<void> {
        ::unlink(temp_path.data());
        return error;
    };
    // mkstemp creates the file for the owner only. A file that exists keeps its own permissions
    // (a user who made it private keeps it private); a new one gets what a plain create would.
    struct stat existing {};
    mode_t mode = 0;
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd.get(), mode) != 0)
        return discard(make_error(os_message(errno)));

    if (auto written = write_all(fd.get(), bytes); !written)
        return discard(written.take_error());
    if (::fsync(fd.get()) != 0)
        return discard(make_error(os_message(errno)));
    if (auto closed = fd.close(); !closed)
        return discard(closed.take_error());
    if (::rename(temp_path.data(), target.c_str()) != 0)
        return discard(make_error(os_message(errno)));

    // Makes the rename itself durable; a failure here leaves a complete file either way.
    int dir = ::open(target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return success();
}

} // namespace velmora::placement
