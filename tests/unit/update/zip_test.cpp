/*
 * Checks zip extraction against archives the tests build themselves. Ordinary and hostile entries
 * go through libzip in make_zip; archives whose entries share bytes are put together byte by byte
 * in overlapping_zip. Each fixture test has a scratch folder holding the package and, beside it,
 * the extraction target, so a file that climbs out of the target lands where the test can look for
 * it. The last tests cover how an installer is chosen by its file extension.
 */
#include "update/zip_extract.hpp"

#include "package_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

namespace velmora::update {
namespace {

using namespace velmora::update::package_testing;

// One entry to be written. For a Link, data is the path it points to; for a Folder, data is not
// used. Only the permission bits go in mode, since make_zip adds the file type.
struct ZipEntry {
    std::string name;
    std::string data;
    enum Kind { File, Folder, Link } kind = File;
    bool compress = false;
    unsigned mode = 0644;
};

// Writes an archive entry by entry, names as given: libzip does not clean them up, so hostile
// names reach the reader exactly as an attacker would write them.
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr);
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (entry.kind == ZipEntry::Folder) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            ASSERT_NE(source, nullptr);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            // zip_file_add takes over the source only when it succeeds; after a failure it is
            // still ours to free.
            if (index < 0)
                zip_source_free(source);
        }
        ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
        const auto i = static_cast<zip_uint64_t>(index);
        ASSERT_EQ(
            zip_set_file_compression(archive, i, entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0),
            0);
        const unsigned type = entry.kind == ZipEntry::Link     ? S_IFLNK
                              : entry.kind == ZipEntry::Folder ? S_IFDIR
                                                               : S_IFREG;
        // Unix attributes keep the file mode in the upper 16 bits: a regular file with mode 0644
        // is stored as 0100644 << 16. The type bits are what marks an entry as a link.
        ASSERT_EQ(zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX,
                                                   (type | entry.mode) << 16),
                  0);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        // Subtracting the lowest bit from 0 gives a mask of all ones or all zeros, so the
        // polynomial is mixed in only when the bit shifted out is 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

void put(std::string& out, std::uint64_t value, int bytes) {
    // Lowest byte first, as zip stores its numbers: 0x04034b50 in 4 bytes becomes 50 4b 03 04.
    // Bits above the given width are dropped.
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An archive whose stored entries nest inside each other: the data of each entry is the local
// header and data of all the entries after it, so every byte is counted by many entries and
// the archive unpacks to far more than its size. Each header agrees with the central directory.
std::string overlapping_zip(int layers, const std::string& kernel) {
    auto local_header = [](const std::string& name, const std::string& data) {
        std::string out;
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, 0, 2); // flags
        put(out, 0, 2); // stored
        put(out, 0, 2);
        put(out, 0x21, 2);
        put(out, crc32_of(data), 4);
        put(out, data.size(), 4);
        put(out, data.size(), 4);
        put(out, name.size(), 2);
        put(out, 0, 2);
        return out + name;
    };
    std::vector<std::string> names, datas;
    std::string tail = kernel;
    // Works from the innermost entry outwards, since a header needs the size and CRC of the
    // finished data behind it. With two layers around "kernel", e1.bin holds 6 bytes and makes a
    // tail of 30 + 6 + 6 = 42; e0.bin holds those 42 and makes 78.
    for (int k = layers - 1; k >= 0; --k) {
        const std::string name = "e" + std::to_string(k) + ".bin";
        names.insert(names.begin(), name);
        datas.insert(datas.begin(), tail);
        tail = local_header(name, tail) + tail;
    }
    std::string central;
    std::uint64_t offset = 0;
    for (int k = 0; k < layers; ++k) {
        put(central, 0x02014b50, 4);
        put(central, 0x031E, 2);
        put(central, 20, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0x21, 2);
        put(central, crc32_of(datas[k]), 4);
        put(central, datas[k].size(), 4);
        put(central, datas[k].size(), 4);
        put(central, names[k].size(), 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, std::uint64_t{0100644} << 16, 4);
        put(central, offset, 4);
        central += names[k];
        // The next local header starts where this entry's data starts: after 30 fixed bytes and
        // the name. For e0.bin that is offset 36.
        offset += 30 + names[k].size();
    }
    std::string end;
    put(end, 0x06054b50, 4);
    put(end, 0, 2);
    put(end, 0, 2);
    put(end, layers, 2);
    put(end, layers, 2);
    put(end, central.size(), 4);
    // The central directory begins right behind the nested entries, so its offset is their total
    // size.
    put(end, tail.size(), 4);
    put(end, 0, 2);
    return tail + central + end;
}

class ZipTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(target()); }
    // One level below the scratch folder, so "../escaped" would appear as "escaped" in m_scratch,
    // where the refusal test looks for it.
    fs::path target() const { return m_scratch / "out"; }
    fs::path archive() const { return m_scratch / "package.zip"; }

    Result<ExtractedArchive> extract(const std::vector<ZipEntry>& entries) {
        make_zip(archive(), entries);
        return extract_zip(archive(), target());
    }

    TempFolder m_scratch;
};

TEST_F(ZipTest, extracts_files_and_folders_and_lists_top_level_files_in_archive_order) {
    auto extracted = extract({
        {"notes.txt", "notes"},
        {"lib/", "", ZipEntry::Folder},
        {"lib/inner.run", "inner"},
        {"velmora.run", "#!/bin/sh\n", ZipEntry::File, false, 0755},
        {"./second.run", "second"},
        {"deep/er/file", "deep"},
    });
    ASSERT_TRUE(extracted.ok()) << extracted.error().message;
    // Entries inside folders are left out and "./second.run" is listed without its "./". The order
    // matters because find_installer_entry takes the first match, velmora.run.
    EXPECT_EQ(extracted->top_level_files,
              (std::vector<std::string>{"notes.txt", "velmora.run", "second.run"}));
    EXPECT_EQ(read_file(target() / "lib/inner.run"), "inner");
    EXPECT_EQ(read_file(target() / "deep/er/file"), "deep");
    EXPECT_EQ(read_file(target() / "velmora.run"), "#!/bin/sh\n");
    EXPECT_EQ(find_installer_entry(extracted->top_level_files, "run"), "velmora.run");
    // The owner's execute bit survives; nothing else of the archive's modes does.
    EXPECT_EQ(fs::status(target() / "velmora.run").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(target() / "notes.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ZipTest, refuses_entries_that_would_land_outside_the_folder) {
    const std::vector<std::pair<std::string, std::vector<ZipEntry>>> cases = {
        {"parent folder", {{"../escaped", "x"}}},
        {"parent inside a path", {{"sub/../../escaped", "x"}}},
        {"absolute path", {{"/tmp/escaped-velmora-test", "x"}}},
        {"absolute link", {{"link", "/etc", ZipEntry::Link}}},
        {"climbing link", {{"link", "../escaped", ZipEntry::Link}}},
        {"climbing link in a folder", {{"sub/link", "../../escaped", ZipEntry::Link}}},
        // Every link that climbs is refused: with "here" pointing at ".", "here/.." would leave.
        {"link chain", {{"here", ".", ZipEntry::Link}, {"out", "here/..", ZipEntry::Link}}},
        {"file through a link",
         {{"real/", "", ZipEntry::Folder}, {"via", "real", ZipEntry::Link}, {"via/file", "x"}}},
        {"folder through a link",
         {{"via", "real", ZipEntry::Link}, {"via/sub/", "", ZipEntry::Folder}}},
    };
    for (const auto& [name, entries] : cases) {
        SCOPED_TRACE(name);
        // Starts each case with an empty target, so links and folders left by one case cannot
        // affect the next.
        fs::remove_all(target());
        fs::create_directory(target());
        auto extracted = extract(entries);
        ASSERT_FALSE(extracted.ok());
        EXPECT_NE(extracted.error().message.find("cannot extract zip entry"), std::string::npos)
            << extracted.error().message;
        EXPECT_FALSE(fs::exists(m_scratch / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/escaped-velmora-test"));
    }
}

TEST_F(ZipTest, keeps_links_that_point_down_into_the_folder) {
    auto extracted = extract({
        {"lib/", "", ZipEntry::Folder},
        {"lib/libreal.so.1", "code"},
        {"lib/libreal.so", "libreal.so.1", ZipEntry::Link},
        {"current", "lib", ZipEntry::Link},
    });
    ASSERT_TRUE(extracted.ok()) << extracted.error().message;
    EXPECT_TRUE(fs::is_symlink(target() / "lib/libreal.so"));
    // The link's target is read relative to the folder the link is in, so the path leads to
    // lib/libreal.so.1.
    EXPECT_EQ(read_file(target() / "lib/libreal.so"), "code");
    EXPECT_EQ(fs::read_symlink(target() / "current"), "lib");
    // A link is not a regular file, so it is never taken as the installer.
    EXPECT_TRUE(extracted->top_level_files.empty());
}

TEST_F(ZipTest, refuses_entries_that_share_bytes_before_writing_any) {
    // Forty entries of at least 4096 bytes would unpack to more than 163,840 bytes, while the
    // nested part of the archive takes 5,566.
    const std::string archive = overlapping_zip(40, std::string(4096, 'k'));
    write_file(this->archive(), archive);
    auto extracted = extract_zip(this->archive(), target());
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error().message,
              "the archive's entries overlap: one stored byte would be written more than once");
    EXPECT_TRUE(fs::is_empty(target()));

    // The same from memory.
    const std::vector<std::uint8_t> bytes(archive.begin(), archive.end());
    auto from_memory = extract_zip(std::span<const std::uint8_t>(bytes), target());
    ASSERT_FALSE(from_memory.ok());
    EXPECT_EQ(from_memory.error().message, extracted.error().message);

    // One layer is an ordinary archive and unpacks.
    write_file(this->archive(), overlapping_zip(1, "kernel"));
    auto single = extract_zip(this->archive(), target());
    ASSERT_TRUE(single.ok()) << single.error().message;
    EXPECT_EQ(read_file(target() / "e0.bin"), "kernel");
}

TEST_F(ZipTest, refuses_compressed_entries) {
    auto compressed = extract({{"velmora.run", std::string(4096, 'a'), ZipEntry::File, true}});
    ASSERT_FALSE(compressed.ok());
    EXPECT_EQ(compressed.error().message, "Compression method not supported");
    EXPECT_FALSE(fs::exists(target() / "velmora.run"));
}

TEST_F(ZipTest, refuses_what_is_not_a_readable_archive) {
    write_file(archive(), "PK\x03\x04 but nothing of a zip archive follows");
    auto extracted = extract_zip(archive(), target());
    ASSERT_FALSE(extracted.ok());
    EXPECT_FALSE(extracted.error().message.empty());

    // A hex escape takes in as many hex digits as follow it; "g" is not one, so \x06 stays a
    // single byte.
    const std::string bytes = "PK\x05\x06garbage";
    auto from_memory = extract_zip(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), target());
    ASSERT_FALSE(from_memory.ok());
    EXPECT_FALSE(from_memory.error().message.empty());
}

TEST_F(ZipTest, refuses_a_corrupted_entry) {
    make_zip(archive(), {{"velmora.run", std::string(1000, 'r')}});
    std::string bytes = read_file(archive());
    // The entry is stored uncompressed, so its bytes can be found as they are. Changing one in the
    // middle leaves the headers and sizes intact, and only the checksum can tell.
    const auto at = bytes.find(std::string(1000, 'r'));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 500] = 'X';
    write_file(archive(), bytes);
    auto extracted = extract_zip(archive(), target());
    ASSERT_FALSE(extracted.ok());
    EXPECT_NE(extracted.error().message.find("CRC"), std::string::npos)
        << extracted.error().message;
}

TEST(FileExtension, is_the_text_after_the_last_dot_of_a_name) {
    // A dot at the start of a name does not begin an extension, so ".run" has none, whereas
    // "velmora." has one that is empty. Letter case is kept.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"velmora.run", "run"}, {"velmora.tar.run", "run"}, {".run", std::nullopt},
        {"run", std::nullopt},  {"velmora.RUN", "RUN"},     {"velmora.", ""},
        {"..", std::nullopt},   {".hidden.run", "run"},
    };
    for (const auto& [name, extension] : cases) {
        SCOPED_TRACE(name);
        const auto found = file_extension(name);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, extension);
    }
}

TEST(FindInstallerEntry, takes_the_first_exact_match) {
    // "a.RUN" differs in case and ".run" has no extension, so the first match is "b.run"; "c.run"
    // comes too late.
    EXPECT_EQ(find_installer_entry({"a.RUN", ".run", "b.run", "c.run"}, "run"), "b.run");
    EXPECT_EQ(find_installer_entry({"a.exe", "b.msi"}, "run"), std::nullopt);
}

} // namespace
} // namespace velmora::update
