// The resources every velmora executable carries, read back from this test program (built with
// the same resource script) through the calls Windows itself uses to show them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Looks up the version block, manifest and icons embedded in the running executable and compares
// them with fixed expectations. The version test copies the whole block into a vector and then
// queries it, so that vector must outlive the pointers the queries hand back. The manifest and
// icon directory tests read views straight from the loaded module instead, which need no freeing.
// The last test has the system pick and scale an image from the same icon group.
std::vector<unsigned char> own_version_info() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    EXPECT_GT(length, 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    EXPECT_GT(size, 0u) << "no version resource";
    std::vector<unsigned char> block(size);
    EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
    return block;
}

// The key holds the language and code page in hex: 0000 is neutral and 04b0 is 1200, the pair the
// Translation check expects. A block stored under another pair yields "<missing>" for every name.
std::wstring version_string(std::vector<unsigned char>& block, const wchar_t* name) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    void* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &chars) || !value)
        return L"<missing>";
    // The value points into the block, so the text is copied up to its terminator before
    // returning.
    return std::wstring(static_cast<const wchar_t*>(value));
}

// An absent resource gives an empty view. Otherwise the view stays valid while the module is
// loaded, since LockResource returns a pointer into its image and nothing has to be unlocked.
std::string_view resource_bytes(const wchar_t* type, const wchar_t* name) {
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found)
        return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

#pragma pack(push, 2)
struct GroupIconHeader {
    std::uint16_t reserved;
    std::uint16_t type;
    std::uint16_t count;
};
// Packing to 2 keeps this at 14 bytes: 8 before the 32-bit field, 4 for it and 2 for the id.
// Default alignment would pad it to 16 and every entry after the first would be read from the
// wrong offset.
struct GroupIconEntry {
    std::uint8_t width;
    std::uint8_t height;
    std::uint8_t colours;
    std::uint8_t reserved;
    std::uint16_t planes;
    std::uint16_t bit_count;
    std::uint32_t bytes;
    std::uint16_t id;
};
#pragma pack(pop)

TEST(ExecutableMetadata, version_resource_names_the_product) {
    auto block = own_version_info();
    EXPECT_EQ(version_string(block, L"CompanyName"), L"dunel");
    EXPECT_EQ(version_string(block, L"FileDescription"), L"velmora");
    EXPECT_EQ(version_string(block, L"FileVersion"), L"2.0.1");
    EXPECT_EQ(version_string(block, L"ProductName"), L"velmora");
    EXPECT_EQ(version_string(block, L"ProductVersion"), L"2.0.1");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 2));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 2));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    // Language neutral with the UTF-16 code page.
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &size));
    // Two WORDs must be present before translation[1] is read; further pairs would be accepted but
    // not looked at.
    ASSERT_GE(size, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 1200);
}

TEST(ExecutableMetadata, manifest_asks_for_common_controls_6_and_per_monitor_dpi) {
    const auto manifest = resource_bytes(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    // This is a plain text search, so attribute order, quoting and spacing in the manifest have to
    // match exactly.
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string_view::npos);
    EXPECT_NE(manifest.find("PerMonitorV2"), std::string_view::npos);
    EXPECT_NE(manifest.find("true/pm"), std::string_view::npos);
}

TEST(ExecutableMetadata, icon_group_32512_holds_six_png_images) {
    const auto group = resource_bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    GroupIconHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 6);
    // With six entries this requires 6 + 6 * 14 = 90 bytes, which keeps the copies in the loop
    // inside the resource.
    ASSERT_GE(group.size(), sizeof header + header.count * sizeof(GroupIconEntry));

    std::vector<int> sizes;
    for (int i = 0; i < header.count; ++i) {
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        // The directory stores a side in one byte, so 256 does not fit and is written as 0.
        const int side = entry.width == 0 ? 256 : entry.width;
        EXPECT_EQ(entry.width, entry.height);
        EXPECT_EQ(entry.bit_count, 32);
        sizes.push_back(side);
        // The group only describes the images; each one is a separate RT_ICON resource found by
        // the entry's id.
        const auto image = resource_bytes(RT_ICON, MAKEINTRESOURCEW(entry.id));
        ASSERT_GE(image.size(), 8u);
        EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8))
            << side << " px image is not stored as PNG";
    }
    // Order counts as well as content: the entries must run from smallest to largest.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(ExecutableMetadata, default_icon_loads_at_the_system_icon_size) {
    const int width = GetSystemMetrics(SM_CXICON) > 0 ? GetSystemMetrics(SM_CXICON) : 32;
    const int height = GetSystemMetrics(SM_CYICON) > 0 ? GetSystemMetrics(SM_CYICON) : 32;
    // Without LR_SHARED the icon belongs to the caller, hence the DestroyIcon at the end.
    HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, width,
                             height, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO info{};
    // GetIconInfo creates new bitmaps for colour and mask, which the caller must delete separately
    // from the icon.
    ASSERT_TRUE(GetIconInfo(static_cast<HICON>(icon), &info));
    EXPECT_NE(info.hbmColor, nullptr);
    BITMAP bitmap{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
    EXPECT_EQ(bitmap.bmWidth, width);
    EXPECT_EQ(bitmap.bmHeight, height);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(static_cast<HICON>(icon));
}

} // namespace
