/*
 * Carries out the update's file work with wide-character Win32 calls. Sharing modes impose an
 * order on the callers: a PackageWriter holds its file open for writing, while MappedFile::open
 * and read_file_head refuse to share with a writer, so both fail on a package until its writer is
 * closed. PackageWriter and MappedFile own their resource through a heap struct, which a move
 * hands over; a moved-from object has none and must not be used before it is assigned again.
 */
#include "update/package_files.hpp"

#include "core/win32_support.hpp"

#include <algorithm>
#include <random>
#include <string>

namespace velmora::update {
namespace {

using velmora::win32::UniqueHandle;

// Uses the thread's last-error value, so it must run before any other call that could change that
// value.
Error os_error() {
    return make_error(velmora::win32::last_error_text());
}

constexpr std::size_t kRandomLength = 6;
// Enough draws that only a folder that cannot be made at all ends the attempt.
constexpr int kFolderAttempts = 100;

std::wstring random_letters_and_digits(std::mt19937& generator) {
    static constexpr wchar_t kAlphabet[] =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Both bounds are inclusive and the array ends in a null: 62 symbols make a size of 63, so the
    // last valid index is 63 - 2 = 61. A bound one higher could put a null in the folder name.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kAlphabet) - 2);
    std::wstring out;
    for (std::size_t i = 0; i < kRandomLength; ++i)
        out += kAlphabet[pick(generator)];
    return out;
}

} // namespace

Result<std::filesystem::path> running_executable() {
    // The call does not tell how much room it needs, so the buffer starts at 260 characters and
    // doubles until the path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return os_error();
        // A full buffer means the path was cut short.
        if (length < buffer.size()) {
            // On success length leaves out the terminating null, so this cuts off the unused tail,
            // which would otherwise become part of the path.
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // Ends the doubling: the sizes run 260, 520, 1040 and so on to 33280, the first at or
        // above this limit. That size is still tried before the error is returned.
        if (buffer.size() >= 32768)
            return make_error(velmora::win32::error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::filesystem::path> make_updater_folder(const std::filesystem::path& root,
                                                  std::string_view product,
                                                  std::string_view version) {
    const std::wstring prefix =
        velmora::win32::to_wide(std::string(product) + "-" + std::string(version) + "-updater-");
    std::random_device seed;
    // One generator serves all attempts, so each retry continues the sequence and draws a new
    // suffix.
    std::mt19937 generator(seed());
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        const auto folder = root / (prefix + random_letters_and_digits(generator));
        if (::CreateDirectoryW(folder.c_str(), nullptr))
            return folder;
        // Only a taken name is worth another draw. Any other failure, such as a missing root,
        // would repeat with every suffix.
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return os_error();
    }
    return make_error(velmora::win32::error_text(ERROR_ALREADY_EXISTS));
}

struct PackageWriter::Handle {
    UniqueHandle file;
};

PackageWriter::PackageWriter(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
PackageWriter::PackageWriter(PackageWriter&&) noexcept = default;
PackageWriter& PackageWriter::operator=(PackageWriter&&) noexcept = default;
// Defaulted here, where Handle is complete, as unique_ptr needs the full type to delete it.
PackageWriter::~PackageWriter() = default;

Result<PackageWriter> PackageWriter::create(const std::filesystem::path& file) {
    // Not shared for writing or deleting while it is written: nothing else changes the bytes
    // being hashed. The folder's own permissions (the user's temporary folder) keep others out.
    UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle)
        return os_error();
    return PackageWriter(std::make_unique<Handle>(Handle{std::move(handle)}));
}

Result<void> PackageWriter::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in 32 bits, so larger spans go out in pieces of at most 1 GiB: 2.5 GiB
        // takes pieces of 1, 1 and 0.5 GiB when each is written whole. Taking the minimum before
        // the cast keeps the length from being truncated.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(m_handle->file.get(), bytes.data(), chunk, &written, nullptr))
            return os_error();
        // Advances by what was really written, not by chunk, so a partial write continues at the
        // right byte.
        bytes = bytes.subspan(written);
    }
    return success();
}

Result<void> PackageWriter::close() {
    // Flushed first: CloseHandle reports nothing of a write the cache could not complete.
    const bool flushed = ::FlushFileBuffers(m_handle->file.get()) != 0;
    // The error text is built before the handle is released, since closing could replace the
    // last-error value. The handle is released whether or not the flush succeeded.
    const Result<void> outcome = flushed ? success() : Result<void>(os_error());
    m_handle->file.reset();
    return outcome;
}

struct MappedFile::Mapping {
    const void* view = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (view)
            ::UnmapViewOfFile(view);
    }
};

MappedFile::MappedFile(std::unique_ptr<Mapping> mapping) : m_mapping(std::move(mapping)) {}
MappedFile::MappedFile(MappedFile&&) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&&) noexcept = default;
MappedFile::~MappedFile() = default;

Result<MappedFile> MappedFile::open(const std::filesystem::path& file) {
    // Not shared for writing: no other handle may change the file while the view is set up.
    UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle)
        return os_error();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.get(), &size))
        return os_error();
    auto mapping = std::make_unique<Mapping>();
    mapping->size = static_cast<std::size_t>(size.QuadPart);
    // An empty file cannot be mapped; it reads as no bytes.
    if (mapping->size == 0)
        return MappedFile(std::move(mapping));
    // The view keeps the mapping object alive; both handles may close once it exists.
    UniqueHandle section(::CreateFileMappingW(handle.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!section)
        return os_error();
    // A length of 0 maps from the offset to the end of the section, which is the whole file. The
    // view itself covers whole pages, so the exact byte count comes from mapping->size.
    mapping->view = ::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0);
    if (!mapping->view)
        return os_error();
    return MappedFile(std::move(mapping));
}

// The span borrows the view and is valid only while the mapping lives. Moving the MappedFile does
// not change the address.
std::span<const std::uint8_t> MappedFile::bytes() const {
    if (!m_mapping->view)
        return {};
    return {static_cast<const std::uint8_t*>(m_mapping->view), m_mapping->size};
}

Result<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& file,
                                                 std::size_t count) {
    UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle)
        return os_error();
    std::vector<std::uint8_t> head(count);
    std::size_t filled = 0;
    while (filled < head.size()) {
        DWORD got = 0;
        if (!::ReadFile(handle.get(), head.data() + filled,
                        static_cast<DWORD>(head.size() - filled), &got, nullptr))
            return os_error();
        // A successful read of 0 bytes marks the end of the file; without this check a file
        // shorter than count would loop forever.
        if (got == 0)
            break;
        filled += got;
    }
    head.resize(filled);
    return head;
}

} // namespace velmora::update
