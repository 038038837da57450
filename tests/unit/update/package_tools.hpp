#pragma once

// Helpers for the package tests: a scratch folder, files, and the real minisign tool to make keys
// and signatures exactly as a release would.

#include "update/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::update::testing {

namespace fs = std::filesystem;

class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

  private:
    fs::path m_path;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the encoder's terminating zero
    return out;
}

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void run_or_fail(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0)
        throw std::runtime_error("command failed: " + command);
}

// A minisign key pair made by the minisign tool, without a password.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;

    static KeyPair make(const ScratchFolder& folder, const std::string& name) {
        KeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
        run_or_fail("minisign -G -W -p " + quoted(pair.public_file.string()) + " -s " +
                    quoted(pair.secret_file.string()));
        return pair;
    }

    // The form the program's `pubkey` setting takes.
    std::string setting() const { return base64(read_file(public_file)); }

    // Signs `file` and returns the base64 of the signature file, as a manifest carries it.
    std::string sign(const fs::path& file, const std::string& trusted_comment,
                     bool legacy = false) const {
        const fs::path signature_file = file.string() + ".minisig";
        run_or_fail("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                    quoted(secret_file.string()) + " -x " + quoted(signature_file.string()) +
                    " -t " + quoted(trusted_comment) + " -m " + quoted(file.string()));
        return base64(read_file(signature_file));
    }
};

inline Digest digest_of(const std::string& bytes) {
    Blake2b512 hasher;
    hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return hasher.finish();
}

} // namespace velmora::update::testing
