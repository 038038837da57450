/*
 * Supplies what the package tests need from outside the process. Key pairs and signatures come
 * from shell commands whose arguments are quoted first, and the resulting files are returned as
 * base64 text. The server class starts a child process, learns its port from the first line of its
 * output, and stops it on destruction. A failed command, server start or control request throws,
 * so a test does not go on with half a setup.
 */
#pragma once

// Helpers for the package tests: a scratch folder, files, and the real minisign tool to make keys
// and signatures exactly as a release would.

#include "update/http_client.hpp"
#include "update/minisign.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::update::package_testing {

namespace fs = std::filesystem;

using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// The length macro counts the terminating zero: 3 bytes need 4 characters plus 1, so the buffer
// has 5 and the result 4. Padding is kept.
inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the encoder's terminating zero
    return out;
}

// Inside single quotes the shell treats nothing as special, but a single quote cannot be escaped
// there. Each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command goes through the shell, so callers must quote paths and texts. Its output is
// discarded, and the exception names the command so that it can be run by hand.
inline void run_or_fail(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0)
        throw std::runtime_error("command failed: " + command);
}

// A minisign key pair made by the minisign tool, without a password.
struct KeyPair {
    // Both files stay in the folder passed to make, so that folder has to outlive the pair.
    fs::path public_file;
    fs::path secret_file;

    // The tool will not overwrite an existing key unless forced, so each name can be used once per
    // folder.
    static KeyPair make(const TempFolder& folder, const std::string& name) {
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
        // The signature lands next to the signed file, and signing the same file again replaces
        // it. It is read back at once, so earlier results stay valid as strings.
        const fs::path signature_file = file.string() + ".minisig";
        run_or_fail("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                    quoted(secret_file.string()) + " -x " + quoted(signature_file.string()) +
                    " -t " + quoted(trusted_comment) + " -m " + quoted(file.string()));
        return base64(read_file(signature_file));
    }
};

// Hashes everything in a single update, giving the reference value for digests built from several
// pieces.
inline Digest digest_of(const std::string& bytes) {
    Blake2b512 hasher;
    hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return hasher.finish();
}

// The demo update service on a free loopback port, serving `updates` (latest.json and packages).
class PackageServer {
  public:
    // The child's standard output becomes the pipe and the parent reads one line from it. That
    // read blocks until the server reports its port, so requests can follow as soon as the
    // constructor returns.
    explicit PackageServer(const fs::path& updates) {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(VELMORA_PYTHON, VELMORA_PYTHON, VELMORA_UPDATE_SERVER, "--updates",
                    updates.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end by now. If it were still open, a child that died
        // early would not cause an end of file and fgets would wait forever.
        FILE* stream = ::fdopen(out[0], "r");
        char line[128] = {};
        const bool got = std::fgets(line, sizeof line, stream) != nullptr;
        std::fclose(stream);
        // A line such as "PORT 8443" stores 8443. End of file, which a failed exec also leads to,
        // or any other text counts as a failed start.
        if (!got || std::sscanf(line, "PORT %d", &m_port) != 1)
            throw std::runtime_error("the update server did not start");
    }
    ~PackageServer() {
        // kill with a pid of -1 would signal every process the user may reach, hence the guard.
        // Waiting afterwards reaps the child, so no zombie remains.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would hold the same pid and stop the server a second time.
    PackageServer(const PackageServer&) = delete;
    PackageServer& operator=(const PackageServer&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return origin() + path; }

    static HttpOptions client_options() {
        HttpOptions options;
        options.user_agent = "velmora-updater-test";
        // The demo server's certificate is handed over as an additional authority because the
        // system's store does not normally know it.
        options.extra_ca_pem = read_file(fs::path(VELMORA_DEMO_DIR) / "certs" / "dev-cert.pem");
        options.connect_timeout = std::chrono::seconds(5);
        return options;
    }

    // Sends a test control request ("mode?package=404", "reset", "log") and returns its body.
    std::string control(const std::string& action) const {
        std::string body;
        auto status = http_get_streaming(
            url("/test/update/" + action), client_options(),
            [](const HttpResponseHead&) { return true; },
            [&](std::span<const unsigned char> chunk) -> Result<void> {
                body.append(chunk.begin(), chunk.end());
                return success();
            });
        // A transport error and any status other than 200 both throw, so callers get a body only
        // from a successful request.
        if (!status || *status != 200)
            throw std::runtime_error("control request failed: " + action);
        return body;
    }

    nlohmann::json log() const { return nlohmann::json::parse(control("log")); }

  private:
    // Stays -1 until the fork, which the destructor reads as no child to stop.
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace velmora::update::package_testing
