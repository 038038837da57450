// Extracts arbitrary bytes as a zip archive into a scratch folder. Besides no crash, hang or
// leak, every extraction must keep to its folder: no link it leaves may be absolute or climb.
#include "update/zip_extract.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "velmora-zip-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

void check_links_stay_inside(const fs::path& root) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_symlink())
            continue;
        const auto target = fs::read_symlink(it->path()).string();
        if (target.empty() || target.front() == '/' || target == ".." ||
            target.starts_with("../") || target.find("/../") != std::string::npos ||
            target.ends_with("/.."))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path folder = scratch() / "out";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directory(folder);
    (void)velmora::update::extract_zip(std::span<const std::uint8_t>(data, size), folder);
    check_links_stay_inside(folder);
    // Anything written beside the folder escaped it.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(scratch())) {
        (void)entry;
        ++entries;
    }
    if (entries != 1)
        std::abort();
    fs::remove_all(folder, ignored);
    return 0;
}
