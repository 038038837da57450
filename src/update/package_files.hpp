#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::update {

// The update's files, in this system's own calls: the running program's path, the per-update
// folder, the package written as it arrives, its first bytes and its whole content mapped. Error
// texts are the system's messages.

// Path of the running executable.
Result<std::filesystem::path> running_executable();

// Creates a new folder in `root` named "<product>-<version>-updater-" and six random letters and
// digits; a name already taken draws another six.
Result<std::filesystem::path> make_updater_folder(const std::filesystem::path& root,
                                                  std::string_view product,
                                                  std::string_view version);

// A package file being written: created anew (never over an existing file) and readable by this
// user only where the system has such modes.
class PackageWriter {
  public:
    static Result<PackageWriter> create(const std::filesystem::path& file);
    PackageWriter(PackageWriter&&) noexcept;
    PackageWriter& operator=(PackageWriter&&) noexcept;
    ~PackageWriter();

    Result<void> write(std::span<const std::uint8_t> bytes);
    // Closing can report a delayed write error, so the writer closes explicitly and checks.
    Result<void> close();

    struct Handle;

  private:
    explicit PackageWriter(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> m_handle;
};

// A whole file mapped read-only: the system pages it in as it is read, so a large package never
// sits in the heap.
class MappedFile {
  public:
    static Result<MappedFile> open(const std::filesystem::path& file);
    MappedFile(MappedFile&&) noexcept;
    MappedFile& operator=(MappedFile&&) noexcept;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const;

    struct Mapping;

  private:
    explicit MappedFile(std::unique_ptr<Mapping> mapping);
    std::unique_ptr<Mapping> m_mapping;
};

// Reads up to `count` leading bytes of a file.
Result<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& file,
                                                 std::size_t count);

} // namespace velmora::update
