#include "placement/placement_file.hpp"

#include "core/win32_support.hpp"

#include <array>
#include <random>

namespace velmora::placement {

namespace {

using velmora::win32::UniqueHandle;

Error last_error() {
    return make_error(velmora::win32::last_error_text());
}

Result<void> write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return last_error();
        bytes.remove_prefix(written);
    }
    return success();
}

// A name beside the target that no other save picks at the same time.
std::wstring temporary_name(const std::filesystem::path& target) {
    std::random_device random;
    return target.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(random()) + L".tmp";
}

} // namespace

Result<PlacementCache> read_placement_file(const std::filesystem::path& folder) {
    const auto path = folder / kPlacementFileName;
    // Shared for every access, so a save of another copy running side by side is never blocked.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return last_error();
    // A pipe or device planted at the name would block the start or never end.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return make_error(velmora::win32::to_utf8(path.wstring()) + " is not a regular file");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size))
        return last_error();
    if (static_cast<std::uintmax_t>(size.QuadPart) > kMaxPlacementFileSize)
        return make_error("placement file too large");
    std::string text;
    std::array<char, 8192> buffer;
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr))
            return last_error();
        if (got == 0)
            break;
        text.append(buffer.data(), got);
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
    const auto target = folder / kPlacementFileName;
    const auto temporary = folder / temporary_name(target);
    UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return last_error();
    auto discard = [&](Error error) -> Result<void> {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return error;
    };
    if (auto written = write_all(file.get(), bytes); !written)
        return discard(written.take_error());
    if (!::FlushFileBuffers(file.get()))
        return discard(last_error());
    file.reset();
    // A plain rename refuses to replace an existing file on Windows; MoveFileExW replaces it in
    // one step, and write-through returns only once the move is on the disk.
    if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return discard(last_error());
    return success();
}

} // namespace velmora::placement
