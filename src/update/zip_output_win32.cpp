/*
 * Puts archive entries on disk with Win32 calls that take whole paths: the root is kept as a path,
 * and operations build the full path from it anew. create_file first runs make_folders, which
 * checks each parent on the way down, then makes the file and hands its handle to an EntryWriter
 * for the contents. The check of component names works on the text alone and does not touch the
 * disk. Archive reads go through one shared handle, with an explicit offset for each call.
 */
#include "update/zip_output.hpp"

#include "core/win32_support.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::update {
namespace {

using velmora::win32::UniqueHandle;

// Call this straight after the failing call, since another Win32 call in between may replace the
// thread's last error.
std::string system_message() {
    return velmora::win32::last_error_text();
}

// Compares the part before the first dot, in upper case and without trailing blanks: "nul .txt"
// becomes "NUL" and is reserved. A name without a dot is compared whole.
bool is_reserved_device_name(std::string_view component) {
    // The device names are reserved with any extension: "nul.txt" is the NUL device too.
    const std::string_view stem = component.substr(0, component.find('.'));
    std::string upper(stem);
    // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
    // of non-ASCII UTF-8 would be as plain char.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Trailing blanks of the stem are dropped by the system as well.
    while (!upper.empty() && upper.back() == ' ')
        upper.pop_back();
    static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    // The whole stem has to match, so "console.txt" passes while "con.txt" does not.
    if (std::find(kNames.begin(), kNames.end(), upper) != kNames.end())
        return true;
    // Exactly three letters and one digit: "COM1" is reserved, "COM" and "COM10" are not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

} // namespace

Result<ArchiveBytes> open_archive_bytes(const std::filesystem::path& archive) {
    // Sharing for reading alone lets libzip open the same archive, while no one can open it for
    // writing or deletion as long as the reader keeps this handle.
    auto file = std::make_shared<UniqueHandle>(
        ::CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!*file)
        return make_error(system_message());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file->get(), &size))
        return make_error(system_message());
    ArchiveBytes bytes;
    bytes.size = static_cast<std::uint64_t>(size.QuadPart);
    bytes.read = [file](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t filled = 0;
        while (filled < out.size()) {
            // A read at an offset of its own, as pread does: the handle has no shared position.
            OVERLAPPED at{};
            // The 64-bit position is split into two halves. For 5 GiB, 0x140000000, Offset gets
            // 0x40000000 and OffsetHigh gets 1.
            const std::uint64_t position = offset + filled;
            at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
            DWORD got = 0;
            // ReadFile counts in a 32-bit DWORD, so one call is held to 1 GiB; a buffer of 2.5 GiB
            // takes at least three turns.
            const DWORD want =
                static_cast<DWORD>(std::min<std::size_t>(out.size() - filled, 1u << 30));
            // A read of no bytes counts as failure too; otherwise a range past the end of the file
            // would keep the loop turning without progress.
            if (!::ReadFile(file->get(), out.data() + filled, want, &got, &at) || got == 0)
                return false;
            filled += got;
        }
        return true;
    };
    return bytes;
}

std::string zip_path_text(const std::filesystem::path& archive) {
    // libzip reads a narrow path as UTF-8 on Windows, never in the ANSI code page.
    return velmora::win32::to_utf8(archive.wstring());
}

bool is_valid_entry_component(std::string_view component) {
    // The test for empty comes first because back() needs a character. Refusing a trailing dot
    // also refuses "." and "..".
    if (component.empty() || component.back() == '.' || component.back() == ' ')
        return false;
    // As unsigned char, UTF-8 bytes from 0x80 up stay above 0x20; as signed ones they would be
    // negative and taken for control characters. The colon matters because "a.txt:b" would name a
    // stream inside a.txt, not a file.
    for (unsigned char c : component) {
        if (c < 0x20 ||
            std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    return !is_reserved_device_name(component);
}

struct EntryWriter::Handle {
    UniqueHandle file;
};

EntryWriter::EntryWriter(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
// Defaulted here, where Handle is complete, as unique_ptr needs for destroying it.
EntryWriter::EntryWriter(EntryWriter&&) noexcept = default;
EntryWriter& EntryWriter::operator=(EntryWriter&&) noexcept = default;
EntryWriter::~EntryWriter() = default;

Result<void> EntryWriter::write(std::string_view bytes) {
    // WriteFile also counts in a DWORD, hence pieces of at most 1 GiB. The view moves on by what
    // was written, not by what was asked, and empty input succeeds without a call.
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(m_handle->file.get(), bytes.data(), chunk, &written, nullptr))
            return make_error(system_message());
        bytes.remove_prefix(written);
    }
    return success();
}

// Holds no handle, so nothing here pins the folder: make_folders looks at the components afresh on
// each call.
struct ExtractionFolder::Root {
    std::filesystem::path path;
};

ExtractionFolder::ExtractionFolder(std::unique_ptr<Root> root) : m_root(std::move(root)) {}
ExtractionFolder::ExtractionFolder(ExtractionFolder&&) noexcept = default;
ExtractionFolder& ExtractionFolder::operator=(ExtractionFolder&&) noexcept = default;
ExtractionFolder::~ExtractionFolder() = default;

Result<ExtractionFolder> ExtractionFolder::open(const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return make_error(system_message());
    // No call has failed at this point, so the last error would say nothing useful and the code is
    // given explicitly.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return make_error(velmora::win32::error_text(ERROR_DIRECTORY));
    return ExtractionFolder(std::make_unique<Root>(Root{folder}));
}

Result<void> ExtractionFolder::make_folders(const std::vector<std::string>& components,
                                            std::size_t depth, const std::string& name) {
    std::filesystem::path current = m_root->path;
    // With {"a", "b", "c.txt"} and depth 2 this handles root\a, then root\a\b. Parents come first
    // because CreateDirectoryW makes one level at a time.
    for (std::size_t i = 0; i < depth; ++i) {
        current /= velmora::win32::to_wide(components[i]);
        // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the attributes
        // below decide whether the way can go on.
        if (!::CreateDirectoryW(current.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return zip_entry_error(name, system_message());
        // Only a real folder may be gone through: a junction or link there (which no entry can
        // make here, but another program could) would lead outside.
        const DWORD attributes = ::GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return zip_entry_error(name, system_message());
        // Both tests are needed: a file lacks the directory flag, while a junction or a link to a
        // folder carries it together with the reparse flag.
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return zip_entry_error(name, "a folder on its path is a link or a file");
    }
    return success();
}

// The unnamed parameter is the executable flag, which has no counterpart among the file attributes
// set here.
Result<EntryWriter> ExtractionFolder::create_file(const std::vector<std::string>& components, bool,
                                                  const std::string& name) {
    // Needs at least one component, since size() - 1 wraps around on an empty list. It must run
    // before the file is made, as CreateFileW does not make missing folders.
    VELMORA_TRY(make_folders(components, components.size() - 1, name));
    std::filesystem::path path = m_root->path;
    for (const auto& component : components)
        path /= velmora::win32::to_wide(component);
    // CREATE_NEW fails on any existing name, a link among them, so nothing is written through one.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return zip_entry_error(name, system_message());
    // The file was opened with no sharing, so it cannot be opened again until the writer, which
    // now owns the handle, is gone.
    return EntryWriter(std::make_unique<EntryWriter::Handle>(EntryWriter::Handle{std::move(file)}));
}

Result<void> ExtractionFolder::create_link(const std::vector<std::string>&, const std::string&,
                                           const std::string& name) {
    // Making a link takes a privilege ordinary users lack, and no Windows installer archive needs
    // one.
    return zip_entry_error(name, "links cannot be extracted on this system");
}

} // namespace velmora::update
