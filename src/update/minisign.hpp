#pragma once

#include "core/result.hpp"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kDigestBytes = 64;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;
using Digest = std::array<std::uint8_t, kDigestBytes>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, kPublicKeyBytes> key{};
};

enum class SignatureAlgorithm {
    Legacy,    // "Ed": the signature covers the package bytes themselves
    Prehashed, // "ED": the signature covers the BLAKE2b-512 digest of the package
};

struct MinisignSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, kSignatureBytes> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// Decodes standard base64 (with padding). The error text names the first offending symbol.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The key setting is the base64 of the whole minisign public-key file.
Result<MinisignPublicKey> read_public_key(std::string_view base64_key_file);
// The signature text is the base64 of the whole minisign signature file.
Result<MinisignSignature> read_signature(std::string_view base64_signature_file);

// BLAKE2b-512 over data that arrives in pieces, as a prehashed signature needs.
class Blake2b512 {
  public:
    Blake2b512();
    void update(std::span<const std::uint8_t> bytes);
    Digest finish();

  private:
    crypto_generichash_blake2b_state m_state;
};

// Checks the signature over a package whose bytes are `message` (legacy) or whose
// BLAKE2b-512 digest is `digest` (prehashed), then the trusted comment's global signature.
Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::span<const std::uint8_t> message, const Digest& digest);

// Verifies a package file. `streamed_digest` is the digest computed while the file was written;
// a legacy signature maps the file instead, so no copy of the package is ever held in memory.
Result<void> verify_package_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                 const std::filesystem::path& package,
                                 const Digest& streamed_digest);

// The "version:" field of a tab-separated trusted comment, if there is one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The signed version must name the announced version; a comment without one is accepted
// unless `require_signed_version` is set.
Result<void> check_signed_version(std::string_view trusted_comment,
                                  std::string_view announced_version, bool require_signed_version);

// Everything the installation flow checks about a downloaded package, in order: key, signature
// text, key ids, signatures, signed version.
Result<void> verify_update_package(std::string_view pubkey_setting, std::string_view signature_text,
                                   const std::filesystem::path& package,
                                   const Digest& streamed_digest,
                                   std::string_view announced_version, bool require_signed_version);

} // namespace velmora::update
