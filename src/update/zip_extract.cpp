/*
 * Unpacks a zip archive, given as a file or as bytes in memory, into a folder, using a libzip that
 * is loaded at run time. Both extract_zip overloads open the archive in libzip, pair it with an
 * ArchiveBytes reader over the raw bytes and hand both to extract_all. That first checks the
 * layout of the raw bytes, then takes the entries in order: describe validates the name and type,
 * the parent folders are made, and the file or link is written. The first error ends the
 * extraction.
 */
#include "update/zip_extract.hpp"

#include "core/handle.hpp"
#include "core/lazy_library.hpp"
#include "update/zip_output.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

namespace velmora::update {
namespace {

// clang-format off
#define VELMORA_ZIP_FUNCTIONS(F) \
    F(zip_discard) \
    F(zip_error_fini) \
    F(zip_error_init) \
    F(zip_error_init_with_code) \
    F(zip_error_strerror) \
    F(zip_fclose) \
    F(zip_file_get_error) \
    F(zip_file_get_external_attributes) \
    F(zip_fopen_index) \
    F(zip_fread) \
    F(zip_get_error) \
    F(zip_get_num_entries) \
    F(zip_open) \
    F(zip_open_from_source) \
    F(zip_source_buffer_create) \
    F(zip_source_free) \
    F(zip_stat_index) \
    F(zip_stat_init)
// clang-format on

struct ZipFunctions {
    // The list above produces the members here and also drives load_libzip, so a libzip function
    // must be added to that list before it can be called through libzip().
    VELMORA_ZIP_FUNCTIONS(VELMORA_LAZY_DECLARE)
};

Result<ZipFunctions> load_libzip() {
    VELMORA_LAZY_LOAD(ZipFunctions, VELMORA_LIBZIP_SONAME, VELMORA_ZIP_FUNCTIONS);
}

// Loaded on the first extraction; a failure is kept and reported by every later one.
const Result<ZipFunctions>& libzip_loaded() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait for that one load.
    static const Result<ZipFunctions> loaded = load_libzip();
    return loaded;
}

// Only behind extract_zip, which has checked that the library loaded.
const ZipFunctions& libzip() {
    return *libzip_loaded();
}

// A link target longer than this is no sensible part of an installer.
constexpr zip_uint64_t kMaxLinkTarget = 4096;

// A named function is needed because the address of zip_discard is known only at run time and
// cannot be a template argument. Discarding suits an archive opened read-only: it frees everything
// and writes nothing back.
void discard_archive(zip_t* archive) {
    libzip().zip_discard(archive);
}
using ArchivePtr = Handle<zip_t*, discard_archive>;

void close_entry(zip_file_t* file) {
    libzip().zip_fclose(file);
}
using EntryPtr = Handle<zip_file_t*, close_entry>;

std::string code_text(int code) {
    zip_error_t error;
    libzip().zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = libzip().zip_error_strerror(&error);
    libzip().zip_error_fini(&error);
    return text;
}

Error entry_error(const std::string& name, const std::string& reason) {
    return zip_entry_error(name, reason);
}

Error outside_error(const std::string& name) {
    return entry_error(name, "it would be written outside the extraction folder");
}

constexpr const char* kOverlapping = "the archive's entries overlap: one stored byte would be "
                                     "written more than once";
constexpr const char* kUnlocatable = "the archive's entries could not be located";
constexpr const char* kLargerThanArchive = "the archive unpacks to more bytes than it holds";

// Reads `width` bytes, lowest first: 50 4b 03 04 gives 0x04034b50. It does not check bounds, so
// the caller must know that `at + width` lies within the bytes.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at,
                            std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return value;
}

bool has_signature(std::span<const std::uint8_t> bytes, std::size_t at, std::uint32_t signature) {
    // The length test comes first, so a position too near the end gives false instead of a read
    // past it.
    return at + 4 <= bytes.size() && little_endian(bytes, at, 4) == signature;
}

// Each entry's stretch of the archive, from its local header to the end of its data. Stored
// entries that share bytes would let a small signed archive unpack to many times its size, so
// the stretches must not overlap each other or the central directory.
Result<void> refuse_overlapping_entries(const ArchiveBytes& archive) {
    constexpr std::uint64_t kEndRecord = 22;
    constexpr std::uint64_t kLongestComment = 0xFFFF;
    if (archive.size < kEndRecord)
        return make_error(kUnlocatable);
    // The end record is 22 bytes plus a comment of at most 65535, so it starts within the last
    // 65557 bytes; a smaller archive is read whole.
    const std::uint64_t tail_size = std::min(archive.size, kEndRecord + kLongestComment);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
    if (!archive.read(archive.size - tail_size, tail))
        return make_error(kUnlocatable);
    std::optional<std::size_t> end;
    // Searches backwards, so the signature nearest the end wins. The decrement runs before the
    // body: with a tail of 100 bytes `at` starts at 79, and the first position tried is 78, the
    // last where 22 bytes fit. Position 0 is tried too.
    for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
        if (has_signature(tail, at, 0x06054b50)) {
            end = at;
            break;
        }
    }
    if (!end)
        return make_error(kUnlocatable);
    std::uint64_t entries = little_endian(tail, *end + 10, 2);
    std::uint64_t directory_size = little_endian(tail, *end + 12, 4);
    std::uint64_t directory_offset = little_endian(tail, *end + 16, 4);
    // A field with all bits set means that the real value did not fit and stands in the zip64
    // record.
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        // Zip64: the locator right before the end record points at the larger end record.
        if (*end < 20 || !has_signature(tail, *end - 20, 0x07064b50))
            return make_error(kUnlocatable);
        std::vector<std::uint8_t> record(56);
        // The locator is 20 bytes long and holds the record's 64-bit offset at byte 8.
        if (!archive.read(little_endian(tail, *end - 20 + 8, 8), record) ||
            !has_signature(record, 0, 0x06064b50))
            return make_error(kUnlocatable);
        entries = little_endian(record, 32, 8);
        directory_size = little_endian(record, 40, 8);
        directory_offset = little_endian(record, 48, 8);
    }
    // Compares by subtraction because the sum of two 64-bit values from the archive could wrap. It
    // also keeps the allocation below within the archive's size.
    if (directory_offset > archive.size || directory_size > archive.size - directory_offset)
        return make_error(kUnlocatable);
    std::vector<std::uint8_t> directory(static_cast<std::size_t>(directory_size));
    if (!archive.read(directory_offset, directory))
        return make_error(kUnlocatable);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
    // The directory counts as a stretch of its own, so entry data reaching into it is found as an
    // overlap.
    stretches.emplace_back(directory_offset, directory_offset + directory_size);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        // Each turn uses up at least 46 bytes of the directory, so an inflated entry count ends
        // here instead of looping on.
        if (at + 46 > directory.size() || !has_signature(directory, at, 0x02014b50))
            return make_error(kUnlocatable);
        std::uint64_t compressed = little_endian(directory, at + 20, 4);
        const std::uint64_t uncompressed = little_endian(directory, at + 24, 4);
        const std::size_t name_length = little_endian(directory, at + 28, 2);
        const std::size_t extra_length = little_endian(directory, at + 30, 2);
        const std::size_t comment_length = little_endian(directory, at + 32, 2);
        std::uint64_t local = little_endian(directory, at + 42, 4);
        const std::size_t extra = at + 46 + name_length;
        const std::size_t next = extra + extra_length + comment_length;
        if (next > directory.size())
            return make_error(kUnlocatable);
        // The zip64 field holds, in this order, only the sizes and offset that overflowed.
        for (std::size_t field = extra; field + 4 <= extra + extra_length;) {
            const auto id = little_endian(directory, field, 2);
            const std::size_t length = little_endian(directory, field + 2, 2);
            // A field that claims more than the extra area holds ends the search; the values read
            // so far go on to the range checks below.
            if (field + 4 + length > extra + extra_length)
                break;
            if (id == 0x0001) {
                std::size_t value = field + 4;
                auto take = [&](std::uint64_t& out) {
                    // Moves on only when eight bytes are left in the field; otherwise `out` keeps
                    // its 32-bit value.
                    if (value + 8 <= field + 4 + length) {
                        out = little_endian(directory, value, 8);
                        value += 8;
                    }
                };
                // The uncompressed size is not used, but when present its eight bytes must be
                // stepped over. With all three values in the field, they lie at offsets 4, 12 and
                // 20 from its start.
                std::uint64_t ignored = 0;
                if (uncompressed == 0xFFFFFFFF)
                    take(ignored);
                if (compressed == 0xFFFFFFFF)
                    take(compressed);
                if (local == 0xFFFFFFFF)
                    take(local);
            }
            field += 4 + length;
        }
        std::array<std::uint8_t, 30> header{};
        if (local > archive.size || !archive.read(local, header) ||
            !has_signature(header, 0, 0x04034b50))
            return make_error(kUnlocatable);
        // The name and extra lengths come from the local header, since its extra area may differ
        // in length from the directory's copy. A header at 0 with an 8-byte name and no extra puts
        // the data at 38; with 100 bytes of data the stretch is 0 to 138, end excluded.
        const std::uint64_t data =
            local + 30 + little_endian(header, 26, 2) + little_endian(header, 28, 2);
        if (data > archive.size || compressed > archive.size - data)
            return make_error(kUnlocatable);
        stretches.emplace_back(local, data + compressed);
        at = next;
    }
    // Once sorted by start, comparing neighbours is enough: if each stretch begins at or after the
    // end of the one before, no two can overlap. After 0 to 138, a start of 138 passes and 137 is
    // refused. Two directory entries naming the same local header are caught here as well.
    std::sort(stretches.begin(), stretches.end());
    for (std::size_t i = 1; i < stretches.size(); ++i) {
        if (stretches[i].first < stretches[i - 1].second)
            return make_error(kOverlapping);
    }
    return success();
}

enum class EntryType { File, Directory, Link };

// `name` stays as the archive has it, for error messages; `components` is the checked path that
// the folder and file operations use.
struct Entry {
    std::string name;
    std::vector<std::string> components;
    EntryType type = EntryType::File;
    bool executable = false;
};

// Splits an entry name into the folder path below the extraction folder. Empty and "."
// components are dropped; a leading slash or any ".." refuses the entry.
Result<std::vector<std::string>> safe_components(const std::string& name) {
    if (name.empty() || name.front() == '/')
        return outside_error(name);
    std::vector<std::string> components;
    std::size_t start = 0;
    // The `<=` lets the loop see the empty piece after a trailing slash, which is then dropped:
    // "a//./b/" gives "a" and "b".
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..")
            return outside_error(name);
        if (!part.empty() && part != ".") {
            if (!is_valid_entry_component(part))
                return entry_error(name, "\"" + part + "\" is not a valid name on this system");
            components.push_back(part);
        }
        start = end + 1;
    }
    // Names such as "." or "./" end up here. Callers rely on at least one component: extract_all
    // subtracts one from the count, which would wrap at zero.
    if (components.empty())
        return entry_error(name, "the entry has no name");
    return components;
}

// A link may only point down into the extraction folder. A target that climbs with ".." could
// stay inside or leave depending on the other links, so it is refused outright.
bool safe_link_target(const std::string& target) {
    if (target.empty() || target.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        // Compares whole components, so a name like "..a" passes, while "a/../b" is refused
        // although it would stay inside.
        if (target.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

Result<Entry> describe(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat) {
    Entry entry;
    entry.name = stat.name ? stat.name : "";
    // Has to run before the type is worked out: it refuses an empty name, and name.back() below
    // needs at least one character.
    VELMORA_TRY(auto components, safe_components(entry.name));
    entry.components = std::move(components);

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (libzip().zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return make_error(libzip().zip_error_strerror(libzip().zip_get_error(archive)));
    // The Unix mode in the upper half, in the values the zip format fixes whatever system reads it.
    constexpr zip_uint32_t kTypeMask = 0170000;
    constexpr zip_uint32_t kLinkType = 0120000;
    constexpr zip_uint32_t kDirectoryType = 0040000;
    constexpr zip_uint32_t kOwnerExecute = 0100;
    // For attributes of 0xA1FF0000 the mode is 0120777 in octal; masked with kTypeMask it leaves
    // 0120000, a link.
    const zip_uint32_t mode = attributes >> 16;
    // A trailing slash makes a directory whatever the mode says. The mode counts only when the
    // entry is marked as coming from Unix; other entries without the slash are plain files and not
    // executable.
    if (entry.name.back() == '/') {
        entry.type = EntryType::Directory;
    } else if (system == ZIP_OPSYS_UNIX && (mode & kTypeMask) == kLinkType) {
        entry.type = EntryType::Link;
    } else if (system == ZIP_OPSYS_UNIX && (mode & kTypeMask) == kDirectoryType) {
        entry.type = EntryType::Directory;
    }
    entry.executable = system == ZIP_OPSYS_UNIX && (mode & kOwnerExecute);
    return entry;
}

// Whatever the entries claim, no more than the archive's own size reaches the disk.
Result<void> extract_file(zip_t* archive, zip_uint64_t index, ExtractionFolder& root,
                          const Entry& entry, std::uint64_t& budget) {
    // Opened before the output file is created, so an entry that libzip cannot open leaves no
    // empty file behind.
    EntryPtr file(libzip().zip_fopen_index(archive, index, 0));
    if (!file)
        return make_error(libzip().zip_error_strerror(libzip().zip_get_error(archive)));
    VELMORA_TRY(auto out, root.create_file(entry.components, entry.executable, entry.name));
    std::array<char, 64 * 1024> buffer{};
    while (true) {
        const zip_int64_t got = libzip().zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0)
            return make_error(libzip().zip_error_strerror(libzip().zip_file_get_error(file.get())));
        if (got == 0)
            break;
        // Checked before the write, and the budget is shared by all files of the archive. With a
        // budget of 100000, a full buffer of 65536 leaves 34464, so a second full buffer is
        // refused unwritten.
        if (static_cast<std::uint64_t>(got) > budget)
            return make_error(kLargerThanArchive);
        budget -= static_cast<std::uint64_t>(got);
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (auto written = out.write(chunk); !written)
            return entry_error(entry.name, written.error().message);
    }
    return success();
}

Result<void> extract_link(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                          ExtractionFolder& root, const Entry& entry) {
    // Comes before the target string is allocated, since the size is whatever the archive claims.
    if (stat.size > kMaxLinkTarget)
        return outside_error(entry.name);
    EntryPtr file(libzip().zip_fopen_index(archive, index, 0));
    if (!file)
        return make_error(libzip().zip_error_strerror(libzip().zip_get_error(archive)));
    std::string target(static_cast<std::size_t>(stat.size), '\0');
    std::size_t filled = 0;
    // One zip_fread may return less than was asked for, so reading goes on until the target is
    // full or the data ends.
    while (filled < target.size()) {
        const zip_int64_t got =
            libzip().zip_fread(file.get(), target.data() + filled, target.size() - filled);
        if (got < 0)
            return make_error(libzip().zip_error_strerror(libzip().zip_file_get_error(file.get())));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // Cuts off the NUL padding left by a short read, which the NUL test below would otherwise
    // refuse.
    target.resize(filled);
    // A NUL must be refused separately: "..", a NUL and "x" form one component that is not equal
    // to "..", yet a system call taking a C string would see just "..".
    if (target.find('\0') != std::string::npos || !safe_link_target(target))
        return entry_error(entry.name, "its link target \"" + target +
                                           "\" would point outside the extraction folder");
    return root.create_link(entry.components, target, entry.name);
}

Result<ExtractedArchive> extract_all(zip_t* archive, const ArchiveBytes& bytes,
                                     const std::filesystem::path& folder) {
    // Runs before the extraction folder is opened, so an archive refused for its layout has not
    // caused a single entry to be written.
    VELMORA_TRY(refuse_overlapping_entries(bytes));
    VELMORA_TRY(auto root, ExtractionFolder::open(folder));
    std::uint64_t budget = bytes.size;

    ExtractedArchive result;
    const zip_int64_t count = libzip().zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        libzip().zip_stat_init(&stat);
        if (libzip().zip_stat_index(archive, index, 0, &stat) != 0)
            return make_error(libzip().zip_error_strerror(libzip().zip_get_error(archive)));
        VELMORA_TRY(auto entry, describe(archive, index, stat));

        if (entry.type == EntryType::Directory) {
            // A directory entry makes its full path. Other entries make one level less, because
            // the last component is the file or link itself: "a/b/c.txt" needs "a" and "a/b".
            VELMORA_TRY(root.make_folders(entry.components, entry.components.size(), entry.name));
            continue;
        }
        // Only stored entries: a compressed entry could unpack to far more than was verified.
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE)
            return make_error(code_text(ZIP_ER_COMPNOTSUPP));
        VELMORA_TRY(root.make_folders(entry.components, entry.components.size() - 1, entry.name));
        VELMORA_TRY(entry.type == EntryType::Link
                        ? extract_link(archive, index, stat, root, entry)
                        : extract_file(archive, index, root, entry, budget));
        // Lists regular files directly in the folder, in archive order: "setup.exe" and
        // "./setup.exe" both give "setup.exe", while "bin/setup.exe" and links are left out.
        if (entry.type == EntryType::File && entry.components.size() == 1)
            result.top_level_files.push_back(entry.components.front());
    }
    return result;
}

} // namespace

Result<ExtractedArchive> extract_zip(const std::filesystem::path& archive,
                                     const std::filesystem::path& folder) {
    // Must precede the first use of libzip(), which dereferences the load result without testing
    // it.
    if (!libzip_loaded())
        return libzip_loaded().error();
    int code = 0;
    // ZIP_CHECKCONS asks libzip for additional consistency checks, so an archive that fails them
    // is refused at opening.
    ArchivePtr opened(
        libzip().zip_open(zip_path_text(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!opened)
        return make_error(code_text(code));
    VELMORA_TRY(auto bytes, open_archive_bytes(archive));
    return extract_all(opened.get(), bytes, folder);
}

Result<ExtractedArchive> extract_zip(std::span<const std::uint8_t> archive,
                                     const std::filesystem::path& folder) {
    if (!libzip_loaded())
        return libzip_loaded().error();
    zip_error_t error;
    libzip().zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads the caller's memory in place, so the
    // bytes must stay valid until `opened` is released at the end of this function.
    zip_source_t* source =
        libzip().zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) {
        std::string text = libzip().zip_error_strerror(&error);
        libzip().zip_error_fini(&error);
        return make_error(text);
    }
    ArchivePtr opened(libzip().zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!opened) {
        // A successful open hands the source over to the archive, which frees it later. After a
        // failed one it still belongs to this function, so it is freed in this branch only.
        libzip().zip_source_free(source);
        std::string text = libzip().zip_error_strerror(&error);
        libzip().zip_error_fini(&error);
        return make_error(text);
    }
    libzip().zip_error_fini(&error);
    ArchiveBytes bytes;
    bytes.size = archive.size();
    // Captures the span, not a copy of the bytes, so the reader is valid only as long as the
    // caller's buffer.
    bytes.read = [archive](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Checking the offset first keeps the subtraction from wrapping.
        if (offset > archive.size() || out.size() > archive.size() - offset)
            return false;
        std::copy_n(archive.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    };
    return extract_all(opened.get(), bytes, folder);
}

std::optional<std::string_view> file_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".profile" has none. In ".." the
    // last dot is at position 1, which is why that name needs its own test.
    if (dot == std::string_view::npos || dot == 0 || name == "..")
        return std::nullopt;
    // Only the part after the last dot counts: "a.tar.gz" gives "gz". A name ending in a dot gives
    // an empty extension, which is different from having none.
    return name.substr(dot + 1);
}

std::optional<std::string> find_installer_entry(const std::vector<std::string>& names,
                                                std::string_view extension) {
    for (const auto& name : names) {
        // `extension` is given without its dot and must match in case. A name without an extension
        // compares unequal even to an empty one, and the first match in list order wins.
        if (file_extension(name) == extension)
            return name;
    }
    return std::nullopt;
}

} // namespace velmora::update
