#pragma once

// Where an archive's entries land, in this system's own calls: the zip extraction's portable part
// decides what to write, these put it on disk without ever writing through a link.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

inline Error zip_entry_error(const std::string& name, const std::string& reason) {
    return make_error("cannot extract zip entry \"" + name + "\": " + reason);
}

// Random access to the archive's bytes, for what libzip does not tell: where each entry lies.
struct ArchiveBytes {
    std::uint64_t size = 0;
    std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)> read;
};

// The archive file opened for reads at any offset; the reader keeps it open.
Result<ArchiveBytes> open_archive_bytes(const std::filesystem::path& archive);

// The archive's path as libzip takes it.
std::string zip_path_text(const std::filesystem::path& archive);

// Whether `component` can name one file or folder on this system. On Windows this refuses what
// the system would read as something else: separators and other reserved characters, a trailing
// dot or space (which Windows drops) and device names such as NUL or COM1.
bool is_valid_entry_component(std::string_view component);

// One extracted file being written.
class EntryWriter {
  public:
    struct Handle;
    explicit EntryWriter(std::unique_ptr<Handle> handle);
    EntryWriter(EntryWriter&&) noexcept;
    EntryWriter& operator=(EntryWriter&&) noexcept;
    ~EntryWriter();

    Result<void> write(std::string_view bytes);

  private:
    std::unique_ptr<Handle> m_handle;
};

// The extraction folder. Every entry is given by its path components below it; `name` is the
// entry's name in the archive, for error texts.
class ExtractionFolder {
  public:
    struct Root;
    static Result<ExtractionFolder> open(const std::filesystem::path& folder);
    ExtractionFolder(ExtractionFolder&&) noexcept;
    ExtractionFolder& operator=(ExtractionFolder&&) noexcept;
    ~ExtractionFolder();

    // Makes the first `depth` components as folders where missing; an existing link or file on
    // the way is refused.
    Result<void> make_folders(const std::vector<std::string>& components, std::size_t depth,
                              const std::string& name);
    // A new file (never over an existing name), its folders made first.
    Result<EntryWriter> create_file(const std::vector<std::string>& components, bool executable,
                                    const std::string& name);
    // A symbolic link to `target`, which the caller has found to stay inside the folder.
    Result<void> create_link(const std::vector<std::string>& components, const std::string& target,
                             const std::string& name);

  private:
    explicit ExtractionFolder(std::unique_ptr<Root> root);
    std::unique_ptr<Root> m_root;
};

} // namespace velmora::update
