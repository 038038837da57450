/*
 * Checks how minisign signatures on update packages are accepted and refused. The fixture makes
 * two key pairs once per suite and rewrites the package before each test. A test signs that
 * package with the real tool, usually damages one part of the base64-wrapped signature through the
 * line helpers, and hands the result to verify_update_package. The expected messages show the
 * order of the checks: decoding, key identity, signatures, then the version rule. Other tests call
 * the readers, the digest check and the version check directly.
 */
#include "update/minisign.hpp"

#include "package_tools.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

namespace velmora::update {
namespace {

using namespace velmora::update::package_testing;

// These texts are compared whole, so a change of wording in the implementation must be repeated
// here.
constexpr const char* kDifferentKey =
    "The signature was created with a different key than the one provided";
constexpr const char* kVerificationFailed = "The signature verification failed";
constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupported =
    "This signature algorithm is not supported by this implementation";

// getline drops the newline, and text ending in a newline yields no extra empty line: "a\nb\n"
// gives two entries. A carriage return would stay in its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Ends each line with a newline, including the last, so it undoes lines_of for text that ended in
// one.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// A decoding failure is recorded without stopping the test, and the empty string returned then
// makes the at() calls in the edit helpers throw instead of reading out of range.
std::string decoded(const std::string& base64_text) {
    auto bytes = decode_base64(base64_text);
    EXPECT_TRUE(bytes.ok());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Rewrites one line of a base64-wrapped minisign file.
std::string edit_line(const std::string& base64_file, std::size_t index,
                      const std::function<std::string(std::string)>& edit) {
    // Line numbers count from zero: 0 is the untrusted comment, 1 the signature, 2 the trusted
    // comment and 3 the global signature. at() throws if the file has fewer lines.
    auto lines = lines_of(decoded(base64_file));
    lines.at(index) = edit(lines.at(index));
    return base64(join_lines(lines));
}

// Flips one bit of the binary payload behind a base64 line.
std::string flip_in_base64_line(const std::string& line, std::size_t byte) {
    // The flip happens on decoded bytes, and the result is encoded again. The line therefore stays
    // valid base64 of the same length, and a refusal must come from the signature check rather
    // than from decoding.
    std::string bytes = decoded(line);
    bytes.at(byte) = static_cast<char>(bytes.at(byte) ^ 0x01);
    return base64(bytes);
}

// Key generation starts an external process, so the folder and both keys are shared by the suite,
// while the package path and bytes belong to each test. Tests must leave the shared keys
// unchanged.
class MinisignTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = std::make_unique<TempFolder>();
        s_signer = std::make_unique<KeyPair>(KeyPair::make(*s_folder, "signer"));
        s_stranger = std::make_unique<KeyPair>(KeyPair::make(*s_folder, "stranger"));
    }
    static void TearDownTestSuite() {
        // The key pairs hold paths into the folder, so the folder is released last.
        s_signer.reset();
        s_stranger.reset();
        s_folder.reset();
    }

    void SetUp() override {
        m_package = *s_folder / "package.bin";
        // The two script lines take 22 bytes, so the package has 70022 bytes, and offsets from 22
        // upward all hold 'x'.
        m_bytes = "#!/bin/sh\necho update\n" + std::string(70000, 'x');
        // Writing the file anew for each test keeps one that stopped halfway through tampering
        // from affecting the next.
        write_file(m_package, m_bytes);
    }

    // The digest is taken from the file as it is on disk at the time of the call, not from
    // m_bytes. A test that rewrites the package thus gets a digest that fits the changed file, and
    // only the signature can expose the change.
    Result<void> verify(const std::string& signature, const std::string& version = "2.0.2",
                        bool require_signed_version = false) const {
        return verify_update_package(s_signer->setting(), signature, m_package,
                                     digest_of(read_file(m_package)), version,
                                     require_signed_version);
    }

    // These stay null until SetUpTestSuite has run, so they must not be used in static
    // initialisers.
    static std::unique_ptr<TempFolder> s_folder;
    static std::unique_ptr<KeyPair> s_signer;
    static std::unique_ptr<KeyPair> s_stranger;
    fs::path m_package;
    std::string m_bytes;
};

// Static members that are not inline need one definition outside the class.
std::unique_ptr<TempFolder> MinisignTest::s_folder;
std::unique_ptr<KeyPair> MinisignTest::s_signer;
std::unique_ptr<KeyPair> MinisignTest::s_stranger;

TEST_F(MinisignTest, public_key_setting_is_152_characters_and_reads_back) {
    const auto setting = s_signer->setting();
    // Base64 turns each started group of 3 bytes into 4 characters, so 152 characters are 38
    // groups, which means a key file of 112 to 114 bytes.
    EXPECT_EQ(setting.size(), 152u);
    auto key = read_public_key(setting);
    ASSERT_TRUE(key.ok()) << key.error().message;
}

TEST_F(MinisignTest, accepts_prehashed_and_legacy_signatures_of_the_package) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // The tab separates fields of the trusted comment, and the comment must come back from the
        // reader with it intact.
        const auto signature = s_signer->sign(m_package, "timestamp:1\tfile:package.bin", legacy);
        auto parsed = read_signature(signature);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->algorithm,
                  legacy ? SignatureAlgorithm::Legacy : SignatureAlgorithm::Prehashed);
        EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tfile:package.bin");
        // With no version field in the comment and require_signed_version false, the version rule
        // lets this signature through.
        auto verified = verify(signature);
        EXPECT_TRUE(verified.ok()) << verified.error().message;
    }
}

TEST_F(MinisignTest, prehashed_check_uses_the_digest_streamed_in_pieces) {
    const auto signature = s_signer->sign(m_package, "timestamp:1");
    Blake2b512 hasher;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(m_bytes.data());
    // The comma expression advances by the old step before the step grows. Pieces are 1, 4, 13, 40
    // and so on up to 29524 bytes, 44281 in total; the next step of 88573 is cut by min to the
    // remaining 25741. Uneven pieces show that the digest does not depend on how the data was
    // split.
    for (std::size_t at = 0, step = 1; at < m_bytes.size(); at += step, step = step * 3 + 1)
        hasher.update({bytes + at, std::min(step, m_bytes.size() - at)});
    auto key = read_public_key(s_signer->setting());
    auto parsed = read_signature(signature);
    // Both results are dereferenced below, so the test has to stop here if either failed.
    ASSERT_TRUE(key.ok() && parsed.ok());
    EXPECT_TRUE(verify_package_file(*key, *parsed, m_package, hasher.finish()).ok());
}

TEST_F(MinisignTest, refuses_tampered_package_signature_or_comment) {
    for (bool legacy : {false, true}) {
        const auto signature = s_signer->sign(m_package, "timestamp:1\tversion:2.0.2", legacy);
        // The decoded line starts with a 2-byte algorithm tag and an 8-byte key id. Offset 10 + 17
        // skips both and hits the signature itself; a flip in the first ten bytes would give the
        // unsupported-algorithm or different-key error instead.
        const auto flip_signature = edit_line(
            signature, 1, [](std::string line) { return flip_in_base64_line(line, 10 + 17); });
        // The comment ends in "2.0.2", so this makes it "2.0.3". That would also break the version
        // rule, and the expected message proves that the signature check comes first.
        const auto flip_comment = edit_line(signature, 2, [](std::string line) {
            line.back() = line.back() == '2' ? '3' : '2';
            return line;
        });
        // This line holds the signature over the signature and the trusted comment, with no tag or
        // key id in front, so byte 5 already belongs to it.
        const auto flip_global =
            edit_line(signature, 3, [](std::string line) { return flip_in_base64_line(line, 5); });
        for (const auto& [name, tampered] :
             std::vector<std::pair<std::string, std::string>>{{"signature", flip_signature},
                                                              {"trusted comment", flip_comment},
                                                              {"global signature", flip_global}}) {
            SCOPED_TRACE(name + (legacy ? " legacy" : " prehashed"));
            auto verified = verify(tampered);
            ASSERT_FALSE(verified.ok());
            EXPECT_EQ(verified.error().message, kVerificationFailed);
        }

        SCOPED_TRACE(legacy ? "package legacy" : "package prehashed");
        std::string changed = m_bytes;
        // Offset 40000 lies in the run of 'x', and the flipped bit turns that letter into 'X'. The
        // file size stays the same.
        changed[40000] ^= 0x20;
        write_file(m_package, changed);
        auto verified = verify(signature);
        ASSERT_FALSE(verified.ok());
        EXPECT_EQ(verified.error().message, kVerificationFailed);
        // The next round signs the file on disk. If the changed bytes stayed there, they would be
        // signed, the same change would be written again, and the package would verify where a
        // refusal is expected.
        write_file(m_package, m_bytes);
    }
}

// The stranger's signature is valid for these bytes, but its key id differs from the one in the
// public key. That gets its own message instead of the general verification failure.
TEST_F(MinisignTest, refuses_signature_made_with_another_key) {
    for (bool legacy : {false, true}) {
        auto verified = verify(s_stranger->sign(m_package, "timestamp:1", legacy));
        ASSERT_FALSE(verified.ok());
        EXPECT_EQ(verified.error().message, kDifferentKey);
    }
}

TEST_F(MinisignTest, signed_version_must_match_the_announced_version) {
    const std::string missing =
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.";
    // Both texts appear as written, with a leading "v" kept, so the cases pass the raw field value
    // and not a normalised version.
    auto mismatch = [](const std::string& signed_text, const std::string& announced) {
        return "The update was signed for version " + signed_text +
               " but the update endpoint announced version " + announced +
               ". The endpoint response may have been tampered with to force installing a "
               "different release.";
    };
    struct Case {
        std::string comment;
        std::string announced;
        bool require;
        std::string error; // empty: accepted
    };
    // A missing version field matters only when require is set, but a field that is present must
    // match either way. Leading "v"s are dropped when the rest is a version, so "vv2.0.2-rc.1+7"
    // matches, whereas "v2.0" is no full version and is compared as plain text with "2.0". Build
    // metadata counts, down to its leading zeros: "+07" is not "+7". An empty "version:" still
    // counts as a field and mismatches.
    const std::vector<Case> cases = {
        {"timestamp:1700000000\tfile:velmora.run", "2.0.2", false, ""},
        {"timestamp:1700000000\tfile:velmora.run", "2.0.2", true, missing},
        {"timestamp:1700000000\tfile:velmora.run\tversion:2.0.0", "2.0.2", false,
         mismatch("2.0.0", "2.0.2")},
        {"timestamp:1700000000\tfile:velmora.run\tversion:2.0.2", "2.0.2", true, ""},
        {"version:v2.0.2", "2.0.2", false, ""},
        {"version:vv2.0.2-rc.1+7", "2.0.2-rc.1+7", false, ""},
        {"version:2.0.2+7", "2.0.2", false, mismatch("2.0.2+7", "2.0.2")},
        {"version:2.0.2+07", "2.0.2+7", false, mismatch("2.0.2+07", "2.0.2+7")},
        {"version:2.0.2-rc.1", "2.0.2", false, mismatch("2.0.2-rc.1", "2.0.2")},
        // Texts that are not versions must be identical.
        {"version:nightly", "nightly", false, ""},
        {"version:v2.0", "2.0", false, mismatch("v2.0", "2.0")},
        // Only the first version field counts, and only at the start of a field.
        {"version:2.0.2\tversion:2.0.0", "2.0.2", false, ""},
        {"file:version:2.0.0", "2.0.2", false, ""},
        {"version:", "2.0.2", false, mismatch("", "2.0.2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment + " / " + c.announced);
        // The rule is called without any key or signature, so comments can be tried here that no
        // signed file carries.
        auto checked = check_signed_version(c.comment, c.announced, c.require);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().message;
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

TEST_F(MinisignTest, version_rule_applies_after_the_signatures_verified) {
    const auto signature =
        s_signer->sign(m_package, "timestamp:1\tfile:package.bin\tversion:2.0.0");
    auto verified = verify(signature, "2.0.2");
    ASSERT_FALSE(verified.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is checked in the case table above.
    EXPECT_EQ(verified.error().message.rfind("The update was signed for version 2.0.0 but", 0), 0u);

    // A forged comment fails the signature check before its version is looked at.
    const auto forged = edit_line(
        signature, 2, [](std::string line) { return line.substr(0, line.size() - 5) + "2.0.2"; });
    // The forged comment names the announced version and would pass the version rule, so only the
    // signature check can refuse it.
    auto forged_result = verify(forged, "2.0.2");
    ASSERT_FALSE(forged_result.ok());
    EXPECT_EQ(forged_result.error().message, kVerificationFailed);
}

TEST_F(MinisignTest, readers_name_each_kind_of_malformed_input) {
    const auto key_lines = lines_of(read_file(s_signer->public_file));
    const auto signature = s_signer->sign(m_package, "timestamp:1");
    const auto sig_lines = lines_of(decoded(signature));
    // Replaces the two algorithm bytes and keeps the key id and the rest, so the length stays
    // right and the tag alone is at fault.
    auto with_tag = [](const std::string& line, const char* tag) {
        std::string bytes = decoded(line);
        bytes.replace(0, 2, tag);
        return base64(bytes);
    };
    // The bytes 0xff and 0xfe never occur in UTF-8, while the base64 around them is valid. The
    // input therefore passes decoding and fails at the conversion to text.
    const std::string not_utf8 = base64("untrusted comment: \xff\xfe\n");
    // The message speaks of a signature even when the key is the broken input, and the cases below
    // expect it for both.
    const std::string not_text_message =
        "The signature " + not_utf8 +
        " could not be decoded, please check if it is a valid base64 string. The signature must "
        "be the contents of the `.sig` file generated by the application bundler, as a string.";

    struct Case {
        std::string name;
        std::string key;
        std::string signature;
        std::string error; // empty: any non-empty decoder text
    };
    const std::string good_key = s_signer->setting();
    const std::vector<Case> cases = {
        {"key not base64", "not base64!", signature, ""},
        {"key truncated base64", good_key.substr(0, good_key.size() - 1), signature, ""},
        {"key not text", not_utf8, signature, not_text_message},
        {"key of one line", base64(key_lines[0] + "\n"), signature, kInvalidEncoding},
        {"key too short", base64(key_lines[0] + "\n" + base64("Ed12345678") + "\n"), signature,
         kInvalidEncoding},
        {"key line not base64", base64(key_lines[0] + "\n%%%%\n"), signature, kInvalidEncoding},
        {"key algorithm", base64(key_lines[0] + "\n" + with_tag(key_lines[1], "Xd") + "\n"),
         signature, kUnsupported},
        {"signature not base64", good_key, "@@@@", ""},
        {"signature not text", good_key, not_utf8, not_text_message},
        {"signature of three lines", good_key,
         base64(sig_lines[0] + "\n" + sig_lines[1] + "\n" + sig_lines[2] + "\n"), kInvalidEncoding},
        {"signature algorithm", good_key,
         edit_line(signature, 1, [&](std::string line) { return with_tag(line, "EX"); }),
         kUnsupported},
        {"signature line too long", good_key,
         edit_line(signature, 1, [](std::string line) { return base64(decoded(line) + "x"); }),
         kInvalidEncoding},
        {"comment without prefix", good_key,
         edit_line(signature, 2, [](std::string line) { return line.substr(1); }),
         kInvalidEncoding},
        {"global signature short", good_key,
         edit_line(signature, 3, [](std::string line) { return base64(decoded(line).substr(1)); }),
         kInvalidEncoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_update_package(c.key, c.signature, m_package, digest_of(m_bytes),
                                              "2.0.2", false);
        ASSERT_FALSE(verified.ok());
        // The detail after "Invalid base64" is left open, since it depends on where the decoder
        // gave up.
        if (c.error.empty())
            EXPECT_EQ(verified.error().message.rfind("Invalid base64", 0), 0u)
                << verified.error().message;
        else
            EXPECT_EQ(verified.error().message, c.error);
    }
}

TEST_F(MinisignTest, accepts_files_with_carriage_returns) {
    const auto signature = s_signer->sign(m_package, "timestamp:1");
    auto lines = lines_of(decoded(signature));
    std::string crlf;
    // The signed comment held no carriage return, so verification can succeed only if the reader
    // drops it from the line before checking the global signature.
    for (const auto& line : lines)
        crlf += line + "\r\n";
    auto verified = verify(base64(crlf));
    EXPECT_TRUE(verified.ok()) << verified.error().message;
}

} // namespace
} // namespace velmora::update
