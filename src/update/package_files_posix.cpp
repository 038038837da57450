/*
 * Carries out the update's file work with POSIX and Linux calls, each descriptor held in a
 * UniqueFd. PackageWriter and MappedFile keep their system resource in a heap struct defined here,
 * so the shared header needs no system types. The functions share no state: only the paths a
 * caller passes on link the folder, the written package and its later reading.
 */
#include "update/package_files.hpp"

#include "core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace velmora::update {
namespace {

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
Error os_error() {
    return make_error(std::strerror(errno));
}

} // namespace

Result<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return make_error(error.message());
    return path;
}

Result<std::filesystem::path> make_updater_folder(const std::filesystem::path& root,
                                                  std::string_view product,
                                                  std::string_view version) {
    std::string pattern =
        (root / (std::string(product) + "-" + std::string(version) + "-updater-XXXXXX")).string();
    // mkdtemp replaces the six X's inside pattern itself, so the string holds the real folder name
    // afterwards. It also draws again by itself when a name is taken.
    if (!::mkdtemp(pattern.data()))
        return os_error();
    return std::filesystem::path(pattern);
}

struct PackageWriter::Handle {
    UniqueFd fd;
};

PackageWriter::PackageWriter(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
PackageWriter::PackageWriter(PackageWriter&&) noexcept = default;
PackageWriter& PackageWriter::operator=(PackageWriter&&) noexcept = default;
// Defaulted here rather than in the header because unique_ptr needs the complete Handle to delete
// it.
PackageWriter::~PackageWriter() = default;

Result<PackageWriter> PackageWriter::create(const std::filesystem::path& file) {
    // O_EXCL makes an existing file, even a symbolic link, an error instead of a target. O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return os_error();
    return PackageWriter(std::make_unique<Handle>(Handle{std::move(fd)}));
}

Result<void> PackageWriter::write(std::span<const std::uint8_t> bytes) {
    return write_all(m_handle->fd.get(), bytes);
}

Result<void> PackageWriter::close() {
    return m_handle->fd.close();
}

struct MappedFile::Mapping {
    void* address = MAP_FAILED;
    std::size_t size = 0;
    // The address decides, not the size alone: after a failed mmap the size is already set but
    // there is nothing to unmap.
    ~Mapping() {
        if (address != MAP_FAILED && size > 0)
            ::munmap(address, size);
    }
};

MappedFile::MappedFile(std::unique_ptr<Mapping> mapping) : m_mapping(std::move(mapping)) {}
MappedFile::MappedFile(MappedFile&&) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&&) noexcept = default;
MappedFile::~MappedFile() = default;

Result<MappedFile> MappedFile::open(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return os_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return os_error();
    auto mapping = std::make_unique<Mapping>();
    mapping->size = static_cast<std::size_t>(info.st_size);
    // An empty file cannot be mapped; it reads as no bytes.
    if (mapping->size == 0)
        return MappedFile(std::move(mapping));
    // The mapping outlives the descriptor, which may therefore close on return.
    mapping->address = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapping->address == MAP_FAILED)
        return os_error();
    ::madvise(mapping->address, mapping->size, MADV_SEQUENTIAL);
    return MappedFile(std::move(mapping));
}

std::span<const std::uint8_t> MappedFile::bytes() const {
    if (m_mapping->address == MAP_FAILED)
        return {};
    return {static_cast<const std::uint8_t*>(m_mapping->address), m_mapping->size};
}

Result<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& file,
                                                 std::size_t count) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return os_error();
    std::vector<std::uint8_t> head(count);
    std::size_t filled = 0;
    while (filled < head.size()) {
        const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
        // A signal arrived before any byte was read; the same read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return os_error();
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // A file shorter than count gives a shorter result: 5 bytes for a 5-byte file and a count of
    // 20.
    head.resize(filled);
    return head;
}

} // namespace velmora::update
