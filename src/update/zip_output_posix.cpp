/*
 * Puts archive entries on disk with POSIX calls that work relative to an open folder descriptor.
 * ExtractionFolder holds the root's descriptor; an operation walks down from it one component at a
 * time with open_folders, then makes the last component relative to the parent it got back, so no
 * joined path is handed to the system. create_file passes the new descriptor to an EntryWriter,
 * which owns it while the contents are written. Reading the archive stands apart:
 * open_archive_bytes returns a size and a closure for reads at given offsets.
 */
#include "update/zip_output.hpp"

#include "core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::update {
namespace {

// Opens (and makes, where missing) the folders above an entry, never following a link, so an
// earlier link entry cannot redirect a later entry outside the extraction folder.
Result<UniqueFd> open_folders(int root, const std::vector<std::string>& components,
                              std::size_t depth, const std::string& name) {
    // Starts from a duplicate, so the walk can replace and close `current` while the caller's root
    // stays open. With a depth of 0 the duplicate itself is the result.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0)
        return zip_entry_error(name, std::strerror(errno));
    // With {"a", "b", "c.txt"} and depth 2 this makes and opens "a", then "b" inside it, and
    // returns the descriptor of "b".
    for (std::size_t i = 0; i < depth; ++i) {
        const char* part = components[i].c_str();
        // EEXIST says the name is taken, not by what; the openat below settles whether it is a
        // real folder.
        if (::mkdirat(current.get(), part, 0700) != 0 && errno != EEXIST)
            return zip_entry_error(name, std::strerror(errno));
        UniqueFd next(
            ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // A plain file gives ENOTDIR; a link gives ELOOP or ENOTDIR depending on the system,
            // so both share one message.
            if (errno == ELOOP || errno == ENOTDIR)
                return zip_entry_error(name, "a folder on its path is a link or a file");
            return zip_entry_error(name, std::strerror(errno));
        }
        current = std::move(next);
    }
    return current;
}

} // namespace

Result<ArchiveBytes> open_archive_bytes(const std::filesystem::path& archive) {
    // Shared because std::function needs a copyable callable: copies of the reader use one
    // descriptor, which lives as long as the last of them.
    auto fd = std::make_shared<UniqueFd>(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // When open fails, fstat is skipped, so errno still tells why the open failed.
    if (fd->get() < 0 || ::fstat(fd->get(), &info) != 0)
        return make_error(std::strerror(errno));
    ArchiveBytes bytes;
    bytes.size = static_cast<std::uint64_t>(info.st_size);
    bytes.read = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t filled = 0;
        // pread may return less than asked. If 30 bytes are wanted at offset 100 and 10 arrive,
        // the next turn asks for 20 at 110.
        while (filled < out.size()) {
            const ssize_t got = ::pread(fd->get(), out.data() + filled, out.size() - filled,
                                        static_cast<off_t>(offset + filled));
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means the end of the file: a range reaching past it fails as a whole, though
            // `out` may already be partly filled.
            if (got <= 0)
                return false;
            filled += static_cast<std::size_t>(got);
        }
        return true;
    };
    return bytes;
}

std::string zip_path_text(const std::filesystem::path& archive) {
    return archive.string();
}

bool is_valid_entry_component(std::string_view) {
    // Every byte but "/" and the zero byte can name a file here, and neither reaches this far.
    return true;
}

struct EntryWriter::Handle {
    UniqueFd fd;
};

EntryWriter::EntryWriter(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
// Defaulted here rather than in the header, because unique_ptr can destroy a Handle only where its
// type is complete.
EntryWriter::EntryWriter(EntryWriter&&) noexcept = default;
EntryWriter& EntryWriter::operator=(EntryWriter&&) noexcept = default;
EntryWriter::~EntryWriter() = default;

// Must not be called on a moved-from writer, whose m_handle is null.
Result<void> EntryWriter::write(std::string_view bytes) {
    return write_all(m_handle->fd.get(), bytes);
}

struct ExtractionFolder::Root {
    UniqueFd fd;
};

ExtractionFolder::ExtractionFolder(std::unique_ptr<Root> root) : m_root(std::move(root)) {}
ExtractionFolder::ExtractionFolder(ExtractionFolder&&) noexcept = default;
ExtractionFolder& ExtractionFolder::operator=(ExtractionFolder&&) noexcept = default;
ExtractionFolder::~ExtractionFolder() = default;

Result<ExtractionFolder> ExtractionFolder::open(const std::filesystem::path& folder) {
    // Without O_NOFOLLOW the root itself may be reached through a link; the refusal of links
    // starts with the components below it.
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return make_error(std::strerror(errno));
    return ExtractionFolder(std::make_unique<Root>(Root{std::move(root)}));
}

Result<void> ExtractionFolder::make_folders(const std::vector<std::string>& components,
                                            std::size_t depth, const std::string& name) {
    // The descriptor of the deepest folder is dropped, as only the folders are wanted. Those made
    // before a failure stay on disk.
    VELMORA_TRY(open_folders(m_root->fd.get(), components, depth, name));
    return success();
}

Result<EntryWriter> ExtractionFolder::create_file(const std::vector<std::string>& components,
                                                  bool executable, const std::string& name) {
    // `components` must hold at least the file's own name: on an empty list size() - 1 would wrap
    // around.
    VELMORA_TRY(auto parent,
                open_folders(m_root->fd.get(), components, components.size() - 1, name));
    // O_EXCL fails on a taken name, even a dangling link, so a second entry of the same name is an
    // error and not an overwrite.
    UniqueFd out(::openat(parent.get(), components.back().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          executable ? 0700 : 0600));
    if (out.get() < 0)
        return zip_entry_error(name, std::strerror(errno));
    return EntryWriter(std::make_unique<EntryWriter::Handle>(EntryWriter::Handle{std::move(out)}));
}

Result<void> ExtractionFolder::create_link(const std::vector<std::string>& components,
                                           const std::string& target, const std::string& name) {
    VELMORA_TRY(auto parent,
                open_folders(m_root->fd.get(), components, components.size() - 1, name));
    // The target is stored as text and not resolved here. A later entry whose folders lead through
    // this link is refused in open_folders.
    if (::symlinkat(target.c_str(), parent.get(), components.back().c_str()) != 0)
        return zip_entry_error(name, std::strerror(errno));
    return success();
}

} // namespace velmora::update
