// Downloads and verifies one update package the way the installation flow does, and reports
// the wall time and how far the process's resident memory grew over its size at the start.
//
//   download_bench URL PUBKEY_FILE SIGNATURE_FILE CA_PEM_FILE OUT_FILE VERSION
//
// PUBKEY_FILE and SIGNATURE_FILE are minisign's own files; they are base64-wrapped here as the
// program's settings and manifests carry them.
#include "update/download.hpp"
#include "update/minisign.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A line of /proc/self/status, in kB.
long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: download_bench URL PUBKEY_FILE SIGNATURE_FILE CA_PEM_FILE OUT_FILE "
                     "VERSION\n";
        return 2;
    }
    using namespace velmora::update;
    AvailableUpdate update;
    update.download_url = argv[1];
    update.version = argv[6];
    update.signature = base64(read_file(argv[3]));
    const std::string pubkey = base64(read_file(argv[2]));
    HttpOptions options;
    options.user_agent = "velmora-bench";
    options.extra_ca_pem = read_file(argv[4]);
    // The program's guards on a download, on as they are in use: the rate floor and the
    // ceiling of a body without a declared length.
    options.min_average_rate = 1024;
    options.rate_window = std::chrono::seconds(60);
    options.undeclared_body_ceiling = std::uint64_t{2} << 30;

    const long rss_start = status_kb("VmRSS");
    long events = 0;
    const auto start = std::chrono::steady_clock::now();
    auto downloaded = download_package(update, options, argv[5], [&](double) { ++events; });
    if (!downloaded) {
        std::cerr << downloaded.error().message << "\n";
        return 1;
    }
    auto verified = verify_update_package(pubkey, update.signature, downloaded->file,
                                          downloaded->digest, update.version, false);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!verified) {
        std::cerr << verified.error().message << "\n";
        return 1;
    }
    std::printf("{\"wall_s\": %.3f, \"rss_start_kb\": %ld, \"peak_kb\": %ld, \"growth_kb\": %ld, "
                "\"progress_events\": %ld}\n",
                seconds, rss_start, status_kb("VmHWM"), status_kb("VmHWM") - rss_start, events);
    return 0;
}
